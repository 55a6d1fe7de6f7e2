#include "core/log.h"
#include "core/text.h"
#include "http/router.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

// How much of a secret path parameter the log shows: its last characters, the suffix that
// events carry too.
constexpr size_t kSecretShown = 6;

bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The path as it may appear in a log line: secret segments cut, and quoted and escaped
// when it holds anything but printable ASCII.
std::string loggedPath(const Router& router, const Request& req, const RouteMatch& m) {
  const std::vector<size_t> secret = router.secretSegments(m.segments);
  std::string path;
  if (secret.empty()) {
    path = req.path;
  } else {
    for (size_t i = 0; i < m.segments.size(); ++i) {
      std::string_view seg = m.segments[i];
      if (std::binary_search(secret.begin(), secret.end(), i) && seg.size() > kSecretShown) {
        seg = seg.substr(seg.size() - kSecretShown);
      }
      path += '/';
      path += seg;
    }
  }
  return printableASCII(path) ? path : core::quote(path);
}

}  // namespace

Handler logging(const Router& router) {
  return [&router](Request& req, Response& w) {
    router.serve(req, w, [&router](const Request& r, const RouteMatch& m) {
      if (m.options != nullptr && m.options->unlogged) {
        return;
      }
      core::logf("{} {} from {}", r.method, loggedPath(router, r, m), r.remote_addr);
    });
  };
}

}  // namespace http
