#include "http/client.h"

#include "core/text.h"
#include "http/header_syntax.h"
#include "http/request.h"
#include "http/status_text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

namespace http {
namespace {

// Idle connections kept per client: each pooled handle keeps its own connection cache.
constexpr size_t kMaxIdleHandles = 16;

std::string_view trim(std::string_view s) { return core::trimSpace(s); }

// "GET" -> "Get", the way failed requests are named in error texts.
std::string opName(std::string_view method) {
  std::string out = core::toLower(method);
  if (!out.empty()) {
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  return out;
}

// The URL for error texts, with a password replaced by "***".
std::string redactedURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) {
    return url;
  }
  boost::urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void append(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// One easy handle and the multi handle that drives it. The multi handle owns the cache of
// open connections, so reusing the pair reuses connections.
class Conn {
 public:
  Conn() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~Conn() {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return multi_ != nullptr && easy_ != nullptr; }
  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// What the callbacks of one transfer fill in.
struct Transfer {
  const core::Context* ctx;
  size_t max_body;
  size_t body_limit;
  bool headers_only;
  ClientResponse res;
  bool headers_done = false;  // headers_only: the final answer's headers are in
  bool too_large = false;     // the body passed body_limit

  // Whether the header block that just ended is the final answer's: not an interim 1xx
  // answer and not a redirect that libcurl goes on to follow.
  bool finalHeaders() const {
    if (res.status < 200) {
      return false;
    }
    const bool redirect = res.status == 300 || res.status == 301 || res.status == 302 ||
                          res.status == 303 || res.status == 307 || res.status == 308;
    return !redirect || res.header("Location").empty();
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
      content.remove_suffix(1);
    }
    if (content.starts_with("HTTP/")) {
      // A new header block: an interim 1xx answer or a followed redirect came before.
      t->res.headers.clear();
      t->res.status_text.clear();
      std::string_view rest = content.substr(std::min(content.find(' '), content.size()));
      rest = trim(rest);
      size_t sp = rest.find(' ');
      std::string_view code = rest.substr(0, sp);
      std::string_view reason = sp == std::string_view::npos ? "" : trim(rest.substr(sp + 1));
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          break;
        }
        status = status * 10 + (c - '0');
      }
      t->res.status = status;
      t->res.status_text.assign(code);
      t->res.status_text.push_back(' ');
      t->res.status_text.append(reason.empty() ? statusText(status) : reason);
      t->res.status_text = std::string(trim(t->res.status_text));
      return line.size();
    }
    if (content.empty()) {
      if (t->headers_only && t->finalHeaders()) {
        // Returning less than was given makes libcurl stop the transfer here, before any
        // of the body is read, and close the connection.
        t->headers_done = true;
        return 0;
      }
      return line.size();
    }
    if ((content.front() == ' ' || content.front() == '\t') && !t->res.headers.empty()) {
      std::string& value = t->res.headers.back().second;  // a folded line continues it
      value.push_back(' ');
      value.append(trim(content));
      return line.size();
    }
    size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      t->res.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                  std::string(trim(content.substr(colon + 1))));
    }
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->body_limit > 0 && len > t->body_limit - std::min(t->body_limit, t->res.body.size())) {
      t->too_large = true;
      return 0;  // stops the transfer
    }
    size_t keep = len;
    if (t->max_body > 0) {
      keep = std::min(len, t->max_body - std::min(t->max_body, t->res.body.size()));
    }
    t->res.body.append(data, keep);
    return len;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
  }
};

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() {
    // libcurl's own process state, set up once and never torn down: another client may
    // still be in use.
    static std::once_flag curl_init;
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Connections are not shared through the share handle: libcurl 7.88 does not support
    // that across threads. They live in the pooled multi handles instead.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlHttpClient() override {
    idle_.clear();
    curl_share_cleanup(share_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  core::Result<ClientResponse> send(const core::Context& ctx, const ClientRequest& req) override;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  std::unique_ptr<Conn> acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::make_unique<Conn>();
  }

  void release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(c));
    }
    // Otherwise c closes its connections when it goes out of scope.
  }

  static constexpr size_t kLocks = 8;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by pool_mu_
};

// The text of the first fault that keeps req from being sent (kInvalidArgument), if any.
std::optional<std::string> invalidRequest(const ClientRequest& req) {
  if (!isToken(req.method)) {
    return "net/http: invalid method " + core::quote(req.method);
  }
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) {
      return "net/http: invalid header field name " + core::quote(name);
    }
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return "net/http: invalid header field value for " + core::quote(name);
    }
  }
  return std::nullopt;
}

// Sets every option of the transfer of req on e. headers and errbuf must outlive it.
// Returns whether the context's deadline, not the request's own time-out, limits it.
bool configure(CURL* e, CURLSH* share, const core::Context& ctx, const ClientRequest& req,
               Transfer& t, SList& headers, char* errbuf) {
  bool has_type = false;
  for (const auto& [name, value] : req.headers) {
    has_type = has_type || core::equalFold(name, "Content-Type");
    // "Name;" sends an empty value; "Name:" would remove the header instead.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
    headers.append(line);
  }
  headers.append("Expect:");  // never wait for "100 Continue" before sending a body
  const bool sends_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sends_body && !has_type) {
    headers.append("Content-Type:");  // libcurl would label the body as a form otherwise
  }

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }
  if (req.no_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy overrides the environment's
  }
  if (req.headers_only) {
    // A proxy tunnel's own "200 Connection established" must not pass for the answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (req.ca_pem) {
    curl_blob blob{const_cast<char*>(req.ca_pem->data()), req.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // The given CA is the only root: neither the built-in CA file nor the CA folder of the
    // system is consulted beside it.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  // The tighter of the request's own limit and the context's deadline.
  const auto ctx_left = ctx.remaining();
  const bool ctx_limits = req.timeout.count() == 0 || ctx_left <= req.timeout;
  std::chrono::milliseconds limit{0};
  if (!ctx_limits) {
    limit = req.timeout;
  } else if (ctx_left != core::Duration::max()) {
    limit = std::chrono::ceil<std::chrono::milliseconds>(ctx_left);
  }
  if (limit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  return ctx_limits;
}

struct Outcome {
  CURLMcode mc = CURLM_OK;
  CURLcode result = CURLE_OK;
  bool finished = false;
};

// Runs the transfer of e on m until it ends or ctx does.
Outcome perform(CURLM* m, CURL* e, const core::Context& ctx) {
  Outcome o;
  o.mc = curl_multi_add_handle(m, e);
  if (o.mc != CURLM_OK) {
    return o;
  }
  // Wakes the poll below at once when the context ends, so a cancelled transfer stops
  // without waiting for the next progress tick.
  core::Subscription wake = ctx.onDone([m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    o.mc = curl_multi_perform(m, &running);
    if (o.mc != CURLM_OK) {
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        o.result = msg->data.result;
        o.finished = true;
      }
    }
    if (o.finished || ctx.done()) {
      break;
    }
    o.mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (o.mc != CURLM_OK) {
      break;
    }
  }
  curl_multi_remove_handle(m, e);
  return o;
}

// The error of a transfer that did not succeed, prefixed with "Method \"url\"".
std::optional<core::Error> transferError(const std::string& prefix, const core::Context& ctx,
                                         const Outcome& o, bool ctx_limits, const char* errbuf) {
  auto with_prefix = [&](core::ErrorKind kind, const std::string& text) {
    return core::Error(kind, prefix + ": " + text);
  };
  if (o.mc != CURLM_OK) {
    return with_prefix(core::ErrorKind::kInternal,
                       std::string("curl: ") + curl_multi_strerror(o.mc));
  }
  if (ctx.done() && (!o.finished || o.result != CURLE_OK)) {
    return core::Error::wrap(prefix, ctx.err());
  }
  if (o.result == CURLE_OK) {
    return std::nullopt;
  }
  if (o.result == CURLE_OPERATION_TIMEDOUT) {
    if (ctx_limits) {
      return core::Error::wrap(prefix, core::Context::deadlineError());
    }
    return with_prefix(
        core::ErrorKind::kDeadlineExceeded,
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(o.result);
  return with_prefix(core::ErrorKind::kUnavailable, text);
}

core::Result<ClientResponse> CurlHttpClient::send(const core::Context& ctx,
                                                  const ClientRequest& req) {
  const std::string prefix = opName(req.method) + " " + core::quote(redactedURL(req.url));
  if (auto bad = invalidRequest(req)) {
    return std::unexpected(core::Error(core::ErrorKind::kInvalidArgument, prefix + ": " + *bad));
  }
  if (ctx.done()) {
    return std::unexpected(core::Error::wrap(prefix, ctx.err()));
  }

  std::unique_ptr<Conn> conn = acquire();
  if (!conn->ok()) {
    return std::unexpected(
        core::Error(core::ErrorKind::kInternal, prefix + ": curl: cannot create handle"));
  }
  CURL* e = conn->easy();
  curl_easy_reset(e);
  Transfer t{.ctx = &ctx,
             .max_body = req.max_body,
             .body_limit = req.body_limit,
             .headers_only = req.headers_only,
             .res = {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  const bool ctx_limits = configure(e, share_, ctx, req, t, headers, errbuf);
  Outcome o = perform(conn->multi(), e, ctx);
  release(std::move(conn));

  if (t.headers_done && o.mc == CURLM_OK && o.finished) {
    t.res.body.clear();
    return std::move(t.res);
  }
  if (t.too_large) {
    return std::unexpected(core::Error(
        core::ErrorKind::kInternal,
        prefix + ": answer body larger than " + std::to_string(req.body_limit) + " bytes"));
  }
  if (auto err = transferError(prefix, ctx, o, ctx_limits, errbuf)) {
    return std::unexpected(std::move(*err));
  }
  return std::move(t.res);
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const {
  return firstHeader(headers, name);
}

std::unique_ptr<HttpClient> newHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace http
