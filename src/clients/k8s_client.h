// A small Kubernetes API client over the project's HTTP client: the connection settings read
// from the token and CA files, URL building with the standard path-segment checks, and the
// translation of API answers into errors that carry the server's Status message.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clients {

// Where the API server is and which secret files authenticate the harness to it.
struct K8sSettings {
  std::string api_url;     // https://host:port
  std::string token_file;  // bearer token, read at every operation
  std::string ca_file;     // PEM CA bundle, the only roots trusted for the server
};

// The client configuration of one operation, built anew from the files each time.
struct RestConfig {
  std::string host;
  std::string token;
  std::string ca_pem;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // per API request
  // Largest answer body accepted; a longer one fails the request. A whole list comes in
  // one answer, so this bounds the memory a list may take.
  size_t max_answer = 8 << 20;
};

// Reads the token (trimmed, not empty) and the CA file. Errors: "k8s token: %w",
// "k8s ca: %w".
[[nodiscard]] core::Result<RestConfig> restConfig(const K8sSettings& settings);

// Coordinates of an API resource: group ("" for the core group), version and the plural
// resource name.
struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  // "deployments.apps", or "pods" for the core group, as API messages name resources.
  std::string groupResource() const;
};

// One request to the API: the object (or collection) it names and what is sent.
struct K8sRequest {
  std::string method = "GET";
  GroupVersionResource gvr{};
  // Unset for cluster-scoped resources and lists across all namespaces.
  std::optional<std::string> ns{};
  std::string name{};  // empty for a collection
  std::string subresource{};
  std::vector<std::pair<std::string, std::string>> query{};
  std::string content_type{};  // for a body
  std::string body{};
};

// The URL path of a request, after the checks the standard client makes on each segment:
// "invalid namespace %q: [may not contain '/']" and the like, "resource name may not be
// empty" for an explicit empty name, and the empty-namespace rules. Segments are
// percent-escaped.
[[nodiscard]] core::Result<std::string> requestPath(const K8sRequest& req);

// Sorted, escaped query text ("a=1&b=x+y"), without '?'.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);

// Turns a label selector object into its standard text ("app=web,!canary,env in (a,b)").
// A null selector matches nothing and gives nullopt; an empty one gives "".
[[nodiscard]] core::Result<std::optional<std::string>> labelSelectorText(const core::Json& sel);

// One operation's view of the API server. Cheap to build; holds no connection of its own
// (connections are pooled by the HTTP client).
class K8sClient {
 public:
  K8sClient(http::HttpClient& http, RestConfig config) : http_(http), config_(std::move(config)) {}

  // Sends the request and returns the decoded JSON answer of a 2xx response. A non-2xx
  // answer is an error whose text is the server's Status message when the body holds a
  // failure Status, else the standard generic text for the code; 404 and 410 give
  // kNotFound, 409 kConflict, 401, 403, 429 and 5xx kUnavailable, other 4xx
  // kInvalidArgument.
  [[nodiscard]] core::Result<core::Json> call(const core::Context& ctx, const K8sRequest& req);

 private:
  http::HttpClient& http_;
  RestConfig config_;
};

}  // namespace clients
