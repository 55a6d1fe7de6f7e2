/*
 * Implements the operations on requests and responses that handlers use. Error answers build on
 * each other: an error's kind picks the status, its message becomes a JSON body, and a 401 gains a
 * challenge header. Header lookups on both sides share one linear scan in which the first match
 * wins.
 */
#include "http/request.h"

#include "core/text.h"

#include <fmt/format.h>

namespace http {

std::string firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::equalFold(k, name)) {
      return v;
    }
  }
  return {};
}

std::string Request::header(std::string_view name) const { return firstHeader(headers, name); }

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Response::setHeader(std::string_view name, std::string value) {
  // Removes every spelling of the name, so setting "content-type" replaces "Content-Type"; the new
  // field goes to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return core::equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const { return firstHeader(headers, name); }

void writeJSON(Response& w, int code, const core::Json& v) {
  w.setHeader("Content-Type", "application/json");
  w.status = code;
  w.body = core::toJSONIndent(v);
}

void writeErr(Response& w, int code, std::string_view message) {
  core::Json v = core::Json::object();
  v["error"] = std::string(message);
  writeJSON(w, code, v);
}

void setAuthChallenge(Response& w, bool basic_too) {
  std::string value = fmt::format("Bearer realm=\"{}\"", kAuthRealm);
  w.setHeader("WWW-Authenticate", std::move(value));
  // Appended directly because setHeader would erase the Bearer challenge just set.
  if (basic_too) {
    // Two challenges, one field each, so a client that reads only one still finds both.
    w.headers.emplace_back("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", kAuthRealm));
  }
}

int statusFor(const core::Error& e) {
  switch (e.kind()) {
    case core::ErrorKind::kInvalidArgument:
      return 400;
    case core::ErrorKind::kNotFound:
      return 404;
    case core::ErrorKind::kConflict:
      return 409;
    case core::ErrorKind::kGone:
      return 410;
    case core::ErrorKind::kUnauthorized:
      return 401;
    case core::ErrorKind::kUnavailable:
      return 503;
    case core::ErrorKind::kDeadlineExceeded:
      return 504;
    // kInternal ends up here, as does any kind without a case of its own.
    default:
      return 500;
  }
}

void writeError(Response& w, const core::Error& e) {
  int code = statusFor(e);
  writeErr(w, code, e.message());
  // The order is free: writeErr replaces only Content-Type among the headers, so the challenge
  // would survive either way.
  if (code == 401) {
    setAuthChallenge(w);
  }
}

core::Status collectStream(Response& w) {
  if (!w.stream) {
    return {};
  }
  // The producer is moved to a local that lives through the call, and w.stream is cleared
  // explicitly because a moved-from std::function has an unspecified state. Afterwards w counts as
  // a plain answer, and a second call returns at once.
  auto produce = std::move(w.stream);
  w.stream = nullptr;
  return produce([&w](std::string_view piece) -> core::Status {
    // Pieces are appended, so those written before a producer fails stay in w.body.
    w.body += piece;
    return {};
  });
}

}  // namespace http
