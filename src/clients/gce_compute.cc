/*
 * Finds Compute Engine machines by reference, runs operations on them and resizes groups, all over
 * the REST API. gcpOp drives an operation: computeSvc builds the base URL and token, startOp
 * resolves the target and sends the request, and waitOp polls until it is done. Apart from a
 * remembered busy mark, references are resolved against a fresh list from gcpInstances, whose name
 * order gives positions their meaning. resolveBusyLegacy reads and writes those marks under
 * busy_mu_, but makes its network calls without the lock.
 */
#include "clients/gce_compute.h"

#include "core/json.h"
#include "core/text.h"
#include "http/url_escape.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace clients {
namespace {

constexpr const char* kBusyRef = "legacy:busy";
constexpr const char* kLegacyRef = "legacy:";
constexpr const char* kLegacyPrefix = "legacy-";
constexpr const char* kPetPrefix = "brackwin-";
constexpr const char* kDefaultMigRegion = "asia-northeast1";

// A missing key, a value of another type and a parent that is not an object all read as empty
// text, so callers test for emptiness alone.
std::string str(const core::Json& obj, const char* key) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text after the last "/", the whole text without one.
std::string lastSegment(const std::string& s) {
  size_t p = s.rfind('/');
  return p == std::string::npos ? s : s.substr(p + 1);
}

// The zone's region: the zone name up to its last "-".
std::string regionOf(const std::string& zone) {
  // Searched from the end because a region holds a hyphen itself: "asia-northeast1-b" gives
  // "asia-northeast1".
  size_t p = zone.rfind('-');
  return p == std::string::npos ? zone : zone.substr(0, p);
}

// The position of a "legacy:N" reference: a decimal integer with an optional sign; text that
// is not one counts as 0, a number beyond the 64-bit range as the nearest limit.
int64_t legacyPosition(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would stop at the first other character and take "3x" as 3; this check makes such
  // text 0.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  constexpr uint64_t kMaxPos = std::numeric_limits<int64_t>::max();
  // On overflow from_chars leaves v at 0, so ec has to be checked as well. "99999999999999999999"
  // becomes the largest int64_t, which resolveInstance then reports as out of range.
  if (ec == std::errc::result_out_of_range || v > kMaxPos) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

// The backslash is itself in the set, so it is doubled. "a.b" becomes "a\.b", while the hyphen of
// "legacy-" passes unchanged.
std::string regexQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

core::Result<std::string> pathSegment(std::string_view what, std::string_view s) {
  // Refused before escaping: a slash would add a path level, ".." would climb one, and a percent
  // sign may belong to an earlier escape, as in "a%2Fb".
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string_view::npos ||
      s.find('%') != std::string_view::npos) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "invalid " + std::string(what) + " name " + core::quote(s));
  }
  return http::percentEscape(s);
}

std::string googleApiError(int status, const std::string& body) {
  auto raw = [&] {
    return "googleapi: got HTTP response code " + std::to_string(status) + " with body: " + body;
  };
  // The last argument turns parse exceptions off, so a body that is not JSON, such as an HTML
  // page, comes back discarded and is shown raw.
  core::Json doc = core::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("error") ||
      !doc["error"].is_object()) {
    return raw();
  }
  const core::Json& e = doc["error"];
  std::string message = str(e, "message");
  const core::Json* items = nullptr;
  if (auto it = e.find("errors"); it != e.end() && it->is_array()) {
    items = &*it;
  }
  if (message.empty() && (items == nullptr || items->empty())) {
    return raw();
  }
  int64_t code = status;
  if (auto it = e.find("code");
      it != e.end() && it->is_number_integer() && it->get<int64_t>() != 0) {
    code = it->get<int64_t>();
  }
  std::string text = "googleapi: Error " + std::to_string(code) + ": " + message;
  if (items == nullptr || items->empty()) {
    return std::string(core::trimSpace(text));
  }
  // A lone entry that repeats the message adds just its reason: code 404, message "Not here" and
  // reason "notFound" give "googleapi: Error 404: Not here, notFound". Several entries, or one
  // with another message, are listed line by line.
  if (items->size() == 1 && str((*items)[0], "message") == message) {
    return text + ", " + str((*items)[0], "reason");
  }
  text += "\nMore details:\n";
  for (const auto& item : *items) {
    text += "Reason: " + str(item, "reason") + ", Message: " + str(item, "message") + "\n";
  }
  return text;
}

GceCompute::GceCompute(http::HttpClient& client, GoogleAuth& auth,
                       const metricsquery::MetricsQuery& metrics, ComputeSettings settings,
                       BusyKey busy_key)
    : client_(client),
      auth_(auth),
      metrics_(metrics),
      settings_(std::move(settings)),
      busy_key_(std::move(busy_key)) {}

// The project is checked before the token is asked for, so a bad name costs no token request.
// gcpInstances keeps the result for all its pages, gcpOp for the start and the polls.
core::Result<GceCompute::Svc> GceCompute::computeSvc(const core::Context& ctx) {
  if (settings_.project.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "GCP_PROJECT not set");
  }
  ASSIGN_OR_RETURN(std::string project, pathSegment("project", settings_.project));
  std::string base = settings_.api_base;
  if (!base.ends_with('/')) {
    base.push_back('/');
  }
  ASSIGN_OR_RETURN(std::string token, auth_.accessToken(ctx));
  return Svc{.project_url = base + "projects/" + project + "/", .token = std::move(token)};
}

core::Result<core::Json> GceCompute::call(const core::Context& ctx, const Svc& svc,
                                          const std::string& method, const std::string& path,
                                          const std::string& body) {
  http::ClientRequest req;
  req.method = method;
  req.url = svc.project_url + path;
  req.headers = {{"Authorization", "Bearer " + svc.token}};
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.body = body;
  req.timeout = settings_.request_timeout;
  req.body_limit = settings_.max_answer;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status < 200 || resp.status > 299) {
    // 404 and 401 keep their own kinds so that a caller can tell an absent resource or a refused
    // token from the rest; 403 and 500 alike become kUnavailable.
    core::ErrorKind kind = resp.status == 404   ? core::ErrorKind::kNotFound
                           : resp.status == 401 ? core::ErrorKind::kUnauthorized
                                                : core::ErrorKind::kUnavailable;
    return core::fail(kind, googleApiError(resp.status, resp.body));
  }
  // A 2xx answer with an empty body or another JSON type fails too, so callers can search the
  // result as an object without checking it.
  core::Json doc = core::Json::parse(resp.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::fail(core::ErrorKind::kUnavailable,
                      "compute api: answer to " + method + " " + path + " is not a JSON object");
  }
  return doc;
}

core::Result<std::vector<effectors::Instance>> GceCompute::gcpInstances(const core::Context& ctx,
                                                                        const std::string& prefix) {
  ASSIGN_OR_RETURN(Svc svc, computeSvc(ctx));
  // For "legacy-" this reads "name eq ^legacy-.*"; the API matches the expression against the
  // whole name, hence the closing ".*".
  const std::string filter = "name eq ^" + regexQuote(prefix) + ".*";
  std::vector<effectors::Instance> out;
  std::string page_token;
  // A token the API already gave would read the same pages again without end.
  std::set<std::string> seen_tokens;
  do {
    std::string path =
        "aggregated/instances?filter=" + http::percentEscape(filter) + "&maxResults=500";
    if (!page_token.empty()) {
      path += "&pageToken=" + http::percentEscape(page_token);
    }
    ASSIGN_OR_RETURN(core::Json page, call(ctx, svc, "GET", path));
    // items maps a scope such as "zones/asia-northeast1-b" to its list. Scopes without an
    // instances array are skipped, as zones with no match are listed too.
    if (auto items = page.find("items"); items != page.end() && items->is_object()) {
      for (const auto& [scope, list] : items->items()) {
        auto instances = list.is_object() ? list.find("instances") : list.end();
        if (!list.is_object() || instances == list.end() || !instances->is_array()) {
          continue;
        }
        for (const auto& inst : *instances) {
          effectors::Instance i;
          i.name = str(inst, "name");
          i.zone = lastSegment(str(inst, "zone"));
          i.status = str(inst, "status");
          if (auto nics = inst.find("networkInterfaces");
              nics != inst.end() && nics->is_array() && !nics->empty()) {
            i.ip = str((*nics)[0], "networkIP");
          }
          out.push_back(std::move(i));
        }
      }
    }
    page_token = str(page, "nextPageToken");
    // insert yields false for a token seen before. The whole listing fails then, since a partial
    // list would shift positions and hide machines.
    if (!page_token.empty() && !seen_tokens.insert(page_token).second) {
      return core::fail(
          core::ErrorKind::kInternal,
          "compute api: instance list repeated the page token " + core::quote(page_token));
    }
  } while (!page_token.empty());
  // The API groups machines by scope, so the pages are not in name order overall. "legacy:N"
  // counts in the order made here, which is why it follows the last page.
  std::ranges::sort(out, {}, &effectors::Instance::name);
  return out;
}

core::Result<std::vector<std::string>> GceCompute::listInstances(const core::Context& ctx,
                                                                 const std::string& prefix) {
  ASSIGN_OR_RETURN(std::vector<effectors::Instance> list, gcpInstances(ctx, prefix));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const effectors::Instance& i : list) {
    out.push_back(i.name + "(" + i.status + ")");
  }
  return out;
}

core::Result<effectors::Instance> GceCompute::resolveBusyLegacy(const core::Context& ctx) {
  // Read once, so that the lookup and the later store use the same key even if the run moves on in
  // between.
  const std::string key = busy_key_ ? busy_key_() : std::string();
  if (!key.empty()) {
    std::lock_guard lock(busy_mu_);
    if (auto it = busy_legacy_.find(key); it != busy_legacy_.end()) {
      return it->second;
    }
  }
  auto label = metrics_.mimirTopInstance(ctx, busy_query_);
  if (!label) {
    return std::unexpected(core::Error::wrap("legacy:busy", label.error()));
  }
  ASSIGN_OR_RETURN(std::vector<effectors::Instance> list, gcpInstances(ctx, kLegacyPrefix));
  // A label that equals no listed name ends in kNotFound. Nothing is remembered then, so the next
  // call asks the metrics again.
  for (const effectors::Instance& i : list) {
    if (i.name == *label) {
      if (!key.empty()) {
        std::lock_guard lock(busy_mu_);
        // The whole Instance is kept: later calls under this key see the status and address of
        // this lookup, not the current ones.
        busy_legacy_[key] = i;
      }
      return i;
    }
  }
  return core::fail(core::ErrorKind::kNotFound, "legacy:busy: instance " + core::quote(*label) +
                                                    " from Mimir not in the MIG (" +
                                                    std::to_string(list.size()) + " instances)");
}

core::Result<effectors::Instance> GceCompute::resolveInstance(const core::Context& ctx,
                                                              const std::string& ref) {
  // Has to come before the prefix test: "busy" would otherwise reach legacyPosition, count as 0
  // and pick the first machine.
  if (ref == kBusyRef) {
    return resolveBusyLegacy(ctx);
  }
  if (ref.starts_with(kLegacyRef)) {
    int64_t n = legacyPosition(std::string_view(ref).substr(std::string_view(kLegacyRef).size()));
    ASSIGN_OR_RETURN(std::vector<effectors::Instance> list, gcpInstances(ctx, kLegacyPrefix));
    // Positions start at 0: with three machines "legacy:2" is the last and "legacy:3" fails. A
    // negative n is refused before the cast could turn it into a huge unsigned number.
    if (n >= 0 && static_cast<uint64_t>(n) < list.size()) {
      return list[static_cast<size_t>(n)];
    }
    return core::fail(core::ErrorKind::kNotFound, "legacy:" + std::to_string(n) +
                                                      " out of range (" +
                                                      std::to_string(list.size()) + " instances)");
  }
  // "web1" and "brackwin-web1" name the same machine, but "legacy-a1" is looked up as
  // "brackwin-legacy-a1".
  const std::string name = ref.starts_with(kPetPrefix) ? ref : kPetPrefix + ref;
  ASSIGN_OR_RETURN(std::vector<effectors::Instance> list, gcpInstances(ctx, name));
  // The listing matches by prefix, so "brackwin-web1" also brings "brackwin-web10"; the exact
  // comparison tells them apart.
  for (const effectors::Instance& i : list) {
    if (i.name == name) {
      return i;
    }
  }
  return core::fail(core::ErrorKind::kNotFound, "instance " + name + " not found");
}

effectors::GcpOpResult GceCompute::gcpOp(const core::Context& ctx, const std::string& op,
                                         const std::string& instance, const std::string& mig,
                                         int64_t size) {
  auto svc = computeSvc(ctx);
  if (!svc) {
    return {nullptr, std::unexpected(std::move(svc).error())};
  }
  bool sent = false;
  auto started = startOp(ctx, *svc, op, instance, mig, size, sent);
  if (!started) {
    // With sent true the operation may have begun although there is no result object to describe
    // it.
    return {nullptr, std::unexpected(std::move(started).error()), sent};
  }
  // From here on the operation exists: its result object goes back with the wait's error
  // too, so the caller records what was attempted and can undo it.
  core::Status waited = waitOp(ctx, *svc, started->scope, started->name);
  return {std::move(started->result), std::move(waited), true};
}

core::Result<GceCompute::StartedOp> GceCompute::startOp(const core::Context& ctx, const Svc& svc,
                                                        const std::string& op,
                                                        const std::string& instance,
                                                        const std::string& mig, int64_t size,
                                                        bool& sent) {
  // Gets the resolved instance name, so the caller learns which machine a reference such as
  // "legacy:0" meant.
  core::Json result = {{"op", op}};
  std::string scope;
  // The request that starts the operation, sent once every value is known and checked.
  std::string method = "POST";
  std::string path;
  std::string body;
  if (op == "mig_resize") {
    std::string region = settings_.mig_region ? settings_.mig_region() : std::string();
    if (region.empty()) {
      region = kDefaultMigRegion;
    }
    result["mig"] = mig;
    result["size"] = size;
    ASSIGN_OR_RETURN(std::string r, pathSegment("region", region));
    ASSIGN_OR_RETURN(std::string m, pathSegment("group", mig));
    scope = "region:" + region;
    path = "regions/" + r + "/instanceGroupManagers/" + m + "/resize?size=" + std::to_string(size);
  } else if (op == "mig_recreate") {
    ASSIGN_OR_RETURN(effectors::Instance inst, resolveInstance(ctx, instance));
    result["instance"] = inst.name;
    // The region follows from the machine's own zone, not from the mig_region setting that
    // mig_resize uses.
    const std::string region = regionOf(inst.zone);
    ASSIGN_OR_RETURN(std::string r, pathSegment("region", region));
    ASSIGN_OR_RETURN(std::string m, pathSegment("group", mig));
    scope = "region:" + region;
    path = "regions/" + r + "/instanceGroupManagers/" + m + "/recreateInstances";
    body = core::toJSON(core::Json{
        {"instances", core::Json::array({"zones/" + inst.zone + "/instances/" + inst.name})}});
  } else if (op == "instance_stop" || op == "instance_reset" || op == "instance_start" ||
             op == "instance_delete") {
    ASSIGN_OR_RETURN(effectors::Instance inst, resolveInstance(ctx, instance));
    result["instance"] = inst.name;
    result["zone"] = inst.zone;
    ASSIGN_OR_RETURN(std::string z, pathSegment("zone", inst.zone));
    ASSIGN_OR_RETURN(std::string i, pathSegment("instance", inst.name));
    scope = inst.zone;
    path = "zones/" + z + "/instances/" + i;
    // Deleting uses the DELETE method on the instance's own path; the others post to a verb cut
    // from op, so "instance_stop" ends in "/stop".
    if (op == "instance_delete") {
      method = "DELETE";
    } else {
      path += "/" + op.substr(std::string_view("instance_").size());
    }
  } else {
    return core::fail(core::ErrorKind::kInvalidArgument, "unknown gcp op " + core::quote(op));
  }
  // Set after the lookups and checks that can fail. A new step that may fail belongs above this
  // line, or its error would pass for a request that went out.
  sent = true;
  auto started = call(ctx, svc, method, path, body);
  if (!started) {
    return std::unexpected(started.error());
  }
  // An answer without a name leaves it empty; waitOp then refuses it as an invalid operation name,
  // and gcpOp still reports the request as sent.
  return StartedOp{std::move(result), std::move(scope), str(*started, "name")};
}

core::Status GceCompute::waitOp(const core::Context& ctx, const Svc& svc, const std::string& scope,
                                const std::string& op) {
  ASSIGN_OR_RETURN(std::string name, pathSegment("operation", op));
  std::string path;
  // The path has to follow the scope the operation was started in; 7 is the length of "region:".
  if (scope.starts_with("region:")) {
    ASSIGN_OR_RETURN(std::string r, pathSegment("region", scope.substr(7)));
    path = "regions/" + r + "/operations/" + name;
  } else if (!scope.empty()) {
    ASSIGN_OR_RETURN(std::string z, pathSegment("zone", scope));
    path = "zones/" + z + "/operations/" + name;
  } else {
    path = "global/operations/" + name;
  }
  // The first look comes at once and each pause after a look, so the defaults wait about 150 times
  // 2 s, or 300 s, plus the requests. A failed request ends the wait without a retry.
  for (int poll = 0; poll < settings_.max_polls; ++poll) {
    ASSIGN_OR_RETURN(core::Json o, call(ctx, svc, "GET", path));
    if (str(o, "status") == "DONE") {
      // DONE means finished, not succeeded: a non-empty errors array makes it a failure that
      // carries the first message.
      auto error = o.find("error");
      if (error != o.end() && error->is_object()) {
        auto errors = error->find("errors");
        if (errors != error->end() && errors->is_array() && !errors->empty()) {
          return core::fail(core::ErrorKind::kUnavailable,
                            "operation " + op + ": " + str((*errors)[0], "message"));
        }
      }
      return {};
    }
    // A cancelled caller ends the wait at once rather than at the next fetch.
    if (!core::sleepCtx(ctx, settings_.poll_interval)) {
      return std::unexpected(ctx.err());
    }
  }
  // Giving up cancels nothing at the API, so the operation may still finish later.
  return core::fail(core::ErrorKind::kDeadlineExceeded, "operation " + op + " timed out");
}

}  // namespace clients
