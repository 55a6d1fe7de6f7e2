#include "pg/conn_string.h"

#include "core/text.h"

#include <libpq-fe.h>

#include <string_view>

namespace pg {

namespace {

// The password of a postgres:// URL as written (still percent-encoded), or empty.
std::string_view urlPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {};
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

}  // namespace

core::Result<ConnParams> parseConnString(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg ? std::string(core::trimSpace(errmsg)) : "out of memory";
    PQfreemem(errmsg);
    // Some of libpq's messages quote the whole URL; the password must not reach a log.
    if (std::string_view pw = urlPassword(conninfo); !pw.empty()) {
      for (size_t pos; (pos = msg.find(pw)) != std::string::npos;) {
        msg.replace(pos, pw.size(), "xxxxx");
      }
    }
    return core::fail(core::ErrorKind::kInvalidArgument, msg);
  }
  ConnParams out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && o->val[0] != '\0') {
      out.emplace_back(o->keyword, o->val);
    }
  }
  PQconninfoFree(opts);
  return out;
}

}  // namespace pg
