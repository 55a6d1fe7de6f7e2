/*
 * Builds wrapped errors and searches their cause chains; each wrapper holds its cause as a shared,
 * immutable Error.
 */
#include "core/error.h"

namespace core {

Error Error::wrap(std::string_view context, Error cause) {
  // Read before the move, as the order in which arguments are evaluated is unspecified.
  const ErrorKind kind = cause.kind_;
  return wrap(kind, context, std::move(cause));
}

Error Error::wrap(ErrorKind kind, std::string_view context, Error cause) {
  // The message is copied here, before the next line moves cause away.
  Error e(kind, std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withKind(ErrorKind kind, Error cause) {
  Error e(kind, cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) {
      return true;
    }
  }
  return false;
}

}  // namespace core
