#include "core/log.h"
#include "core/text.h"
#include "http/router.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace http {
namespace {

// How much of a secret path parameter the log shows: its last characters, the suffix that
// events carry too.
constexpr size_t kSecretShown = 6;

bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The path as it may appear in a log line: secret parameters cut, and quoted and escaped
// when it holds anything but printable ASCII.
std::string loggedPath(const Request& req, const RouteMatch& m) {
  std::string path;
  if (m.options != nullptr && !m.options->secret_param.empty()) {
    for (size_t i = 0; i < m.segments.size(); ++i) {
      std::string_view seg = m.segments[i];
      std::string_view pat = i < m.pattern.size() ? std::string_view(m.pattern[i]) : "";
      if (pat.size() == m.options->secret_param.size() + 2 && pat.front() == '{' &&
          pat.substr(1, pat.size() - 2) == m.options->secret_param && seg.size() > kSecretShown) {
        seg = seg.substr(seg.size() - kSecretShown);
      }
      path += '/';
      path += seg;
    }
  } else {
    path = req.path;
  }
  return printableASCII(path) ? path : core::quote(path);
}

}  // namespace

Handler logging(const Router& router) {
  return [&router](const Request& req, Response& w) {
    router.serve(req, w, [](const Request& r, const RouteMatch& m) {
      if (m.options != nullptr && m.options->unlogged) {
        return;
      }
      core::logf("{} {} from {}", r.method, loggedPath(r, m), r.remote_addr);
    });
  };
}

}  // namespace http
