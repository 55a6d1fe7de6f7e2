#include "core/log.h"
#include "http/router.h"

#include <string>
#include <string_view>

namespace http {
namespace {

constexpr std::string_view kProposalsPrefix = "/proposals/";

// The path as it may appear in the log: the approval token right after /proposals/ is cut
// to its last six characters, the suffix events carry.
std::string loggedPath(std::string_view path) {
  if (!path.starts_with(kProposalsPrefix)) {
    return std::string(path);
  }
  std::string_view rest = path.substr(kProposalsPrefix.size());
  size_t end = rest.find('/');
  std::string_view token = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (token.size() > 6) {
    token = token.substr(token.size() - 6);
  }
  std::string out(kProposalsPrefix);
  out.append(token);
  out.append(tail);
  return out;
}

}  // namespace

Handler logging(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    if (req.path != "/healthz" && req.path != "/metrics") {
      core::logf("{} {} from {}", req.method, loggedPath(req.path), req.remote_addr);
    }
    h(req, w);
  };
}

}  // namespace http
