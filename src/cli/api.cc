/*
 * Carries out one HTTP call for the command-line client: joins base address and path, attaches the
 * bearer token that the route needs, sends the body and wraps whatever came back as a Reply.
 * Nothing is cached between calls, so a replaced token file takes effect on the next one.
 */
#include "cli/api.h"

#include "core/env.h"
#include "http/url_escape.h"

#include <utility>

namespace cli {
namespace {

// No single call of the client waits longer; following a run is many calls.
constexpr auto kCallTimeout = std::chrono::seconds(60);

}  // namespace

std::string Reply::errorText() const {
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    return json["error"].get<std::string>();
  }
  return "HTTP " + std::to_string(status);
}

Api::Api(http::HttpClient& client, std::string base_url, TokenFiles tokens)
    : client_(client), base_url_(std::move(base_url)), tokens_(std::move(tokens)) {
  while (base_url_.ends_with('/')) {
    base_url_.pop_back();
  }
}

core::Result<Reply> Api::call(const core::Context& ctx, const std::string& method,
                              const std::string& path, Auth auth, const core::Json& body) const {
  http::ClientRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.timeout = kCallTimeout;
  if (auth != Auth::kNone) {
    std::string file = tokens_.override_file;
    if (file.empty()) {
      file = auth == Auth::kRuns ? tokens_.runs_file : tokens_.human_file;
    }
    // With no file configured the request goes out without the header, and the service decides.
    if (!file.empty()) {
      auto token = core::readFileTrim(file);
      if (!token) {
        return std::unexpected(core::Error::withKind(
            core::ErrorKind::kInvalidArgument, core::Error::wrap("token file", token.error())));
      }
      req.headers.emplace_back("Authorization", "Bearer " + *token);
    }
  }
  if (!body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = core::toJSON(body);
  }
  auto res = client_.send(ctx, req);
  if (!res) {
    return std::unexpected(core::Error::wrap(method + " " + req.url, res.error()));
  }
  Reply r{.status = res->status, .body = std::move(res->body), .json = nullptr};
  if (res->header("Content-Type").starts_with("application/json")) {
    // A body that fails to parse is no error: json stays null and body keeps the text.
    if (auto j = core::parseJSON(r.body)) {
      r.json = std::move(*j);
    }
  }
  return r;
}

std::string segment(std::string_view s) { return http::percentEscape(s); }

}  // namespace cli
