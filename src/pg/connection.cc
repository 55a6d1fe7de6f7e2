/*
 * Drives one PostgreSQL session through libpq's non-blocking calls, so that a context or a time
 * limit can end a statement while it runs. The public Connection forwards to Impl, where run()
 * checks the parameters, watches the context, prepares if asked, sends, and collects results until
 * libpq has none left. Waiting goes through wait(), which polls the socket and, for a context that
 * can end, an eventfd written by the context's callback. A statement given up midway costs the
 * session: it is closed and marked in lost_, and later statements are refused. Statements on one
 * connection must not overlap, since they share the socket, the eventfd and the flags.
 */
#include "pg/connection.h"

#include "core/task_pool.h"
#include "core/text.h"
#include "pg/connection_impl.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace pg {

// ---- parameters -----------------------------------------------------------------------

Param toParam(const std::string& v) { return v; }
Param toParam(std::string_view v) { return std::string(v); }
Param toParam(const char* v) { return std::string(v); }
Param toParam(int64_t v) { return std::to_string(v); }
Param toParam(int32_t v) { return std::to_string(v); }
// Finite values use fmt's default format, the shortest decimal text that reads back as the same
// double, so 0.1 travels as "0.1" without loss. NaN and the infinities get the spelling PostgreSQL
// itself uses.
Param toParam(double v) {
  if (std::isnan(v)) {
    return std::string("NaN");
  }
  if (std::isinf(v)) {
    return std::string(v > 0 ? "Infinity" : "-Infinity");
  }
  return fmt::format("{}", v);
}
Param toParam(bool v) { return std::string(v ? "true" : "false"); }
Param toParam(const core::Json& v) { return core::toJSON(v); }
Param toParam(core::Time v) { return core::formatTime(v); }
Param toParam(std::nullopt_t) { return std::nullopt; }

// Up to kInline references sit in inline_ and need no allocation; a longer list goes to heap_.
// refs_ spans whichever was filled, so that storage must not be resized or released while refs_ is
// in use.
ParamList::ParamList(const std::vector<Param>& params) {
  ParamRef* out = inline_;
  if (params.size() > kInline) {
    heap_.resize(params.size());
    out = heap_.data();
  }
  for (size_t i = 0; i < params.size(); ++i) {
    out[i] = ParamRef(params[i]);
  }
  refs_ = std::span<const ParamRef>(out, params.size());
}

// ---- the connection -------------------------------------------------------------------

namespace {

std::string trimmed(const char* s) { return s ? std::string(core::trimSpace(s)) : std::string(); }

// Notices (e.g. "relation already exists, skipping") are not the service's log. A FATAL
// message that arrives while no statement runs (the server shutting down, the session
// terminated) marks the connection as lost.
void noticeReceiver(void* arg, const PGresult* res) {
  // The non-localized severity is compared because the ordinary one follows the server's language
  // setting. arg is the address of lost_, registered in connect().
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
    *static_cast<bool*>(arg) = true;
  }
}

}  // namespace

core::Status checkParams(std::span<const ParamRef> params) {
  // Text parameters travel NUL-terminated; a NUL inside would silently cut the value short.
  for (size_t i = 0; i < params.size(); ++i) {
    // A null text has no bytes to search and is skipped. The message counts from 1 to match the
    // SQL placeholders, so index 0 is reported as $1.
    if (params[i].text != nullptr && std::memchr(params[i].text, '\0', params[i].size) != nullptr) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("parameter ${} contains a NUL byte", i + 1));
    }
  }
  return {};
}

// EFD_NONBLOCK is needed by drainWake(), which reads until nothing is left and would otherwise
// hang on the last read. A failed eventfd() leaves -1 here, and connect() reports it.
Connection::Impl::Impl(const core::Runtime& rt)
    : clock_(rt.clock()), tasks_(rt.pool()), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Connection::Impl::~Impl() {
  close();
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
  }
}

// Runs as the context's callback. The flag is set before the write, so a drain that falls between
// the two clears the flag yet leaves the descriptor readable; wait() handles that case by draining
// with seen_readable set.
void Connection::Impl::wake() {
  woken_ = true;
  uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full leaves the descriptor
  // readable anyway, and wait() also looks at the context at least once a second.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// May be called repeatedly, as conn_ is null after the first time. It does not touch lost_;
// callers that give up a session set that themselves.
void Connection::Impl::close() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

// Without a wake since the last drain this costs no system call. seen_readable forces the read
// when poll has already reported the descriptor, whatever the flag says.
void Connection::Impl::drainWake(bool seen_readable) {
  if (!woken_.exchange(false) && !seen_readable) {
    return;
  }
  uint64_t v;
  // The first read resets the counter to zero and the next one fails with EAGAIN, which ends the
  // loop.
  while (::read(wake_fd_, &v, sizeof v) > 0) {
  }
}

core::Subscription Connection::Impl::watch(const core::Context& ctx) {
  if (!ctx.canEnd()) {
    return {};
  }
  // The drain has to come before the subscription: for a context that has already ended, the
  // callback runs inside onDone(), and a later drain would throw that signal away. Callers keep
  // the returned subscription in a local until the statement is over.
  drainWake();
  return ctx.onDone([this] { wake(); });
}

// Reports which came first: the socket, the end of ctx or the deadline. It does no libpq input or
// output itself, so the caller must act on the socket before waiting again.
core::Result<Connection::Impl::Woke> Connection::Impl::wait(
    const core::Context& ctx, short events, std::optional<core::SteadyTime> deadline) {
  // Asked for on each call, because libpq may change sockets during connection set-up, for
  // instance when it moves on to the next host.
  int sock = PQsocket(conn_);
  if (sock < 0) {
    return std::unexpected(core::unavailable("connection has no socket"));
  }
  if (!ctx.canEnd()) {
    // Nothing but the socket (and the deadline of a connection set-up) to wait for.
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and the loop
        // would spin until the deadline. A wait of 2500 ms runs as slices of 1000, 1000 and 500,
        // each computed afresh from the clock.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_.now());
        if (left.count() <= 0) {
          return Woke::kTimeout;
        }
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
      }
      pollfd fd{sock, events, 0};
      int n = ::poll(&fd, 1, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(core::unavailable("poll: " + core::errnoText(errno)));
      }
      if (n > 0) {
        return Woke::kSocket;
      }
    }
  }
  for (;;) {
    // The wake descriptor reports the end of ctx (at once, also when it had ended before the
    // statement started); the one-second cap only guards against a missed wake-up.
    int timeout_ms = 1000;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_.now());
      if (left.count() <= 0) {
        return Woke::kTimeout;
      }
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), timeout_ms));
    }
    pollfd fds[2] = {{sock, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(core::unavailable("poll: " + core::errnoText(errno)));
    }
    if (fds[1].revents != 0) {
      // Looked at before the socket, so an ended context wins even when an answer is ready too.
      if (ctx.done()) {
        return Woke::kContext;
      }
      // The context is still running, so this signal is a leftover. Unless it is drained, poll
      // would return at once on each round.
      drainWake(true);
    }
    // Any event counts, including POLLERR and POLLHUP; the libpq call that follows then reports
    // what is wrong with the socket.
    if (fds[0].revents != 0) {
      return Woke::kSocket;
    }
    if (n == 0 && ctx.done()) {
      return Woke::kContext;
    }
  }
}

void Connection::Impl::cancelAndClose() {
  if (conn_ != nullptr) {
    // The cancel handle must be taken before close(), and it stays usable after PQfinish().
    // PQcancel() opens a connection of its own and blocks, so it runs in the pool. The task
    // captures the handle and not this, so it may outlive the Impl, and it frees the handle
    // itself.
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      tasks_.submit([cancel] {
        char errbuf[256];
        PQcancel(cancel, errbuf, sizeof errbuf);
        PQfreeCancel(cancel);
      });
    }
  }
  close();
  lost_ = true;
}

// Zero or a negative timeout means no limit. flush() and collect() ask for a new deadline before
// each wait, so there it bounds the silence and not the statement: with 5 s, an answer that brings
// data every 3 s may go on for minutes. connect() asks once, so there it bounds the whole set-up.
std::optional<core::SteadyTime> Connection::Impl::answerDeadline() const {
  if (answer_timeout_ <= core::Duration::zero()) {
    return std::nullopt;
  }
  return clock_.now() + answer_timeout_;
}

std::unexpected<core::Error> Connection::Impl::noAnswer() {
  cancelAndClose();
  return std::unexpected(core::Error(
      core::ErrorKind::kDeadlineExceeded,
      fmt::format("no answer from the database within {}ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(answer_timeout_).count())));
}

// Ends a statement that may already be with the server. The session cannot be kept, because the
// rest of the old answer would still stand before that of the next statement. noAnswer() does the
// same for the time limit.
std::unexpected<core::Error> Connection::Impl::abandon(const core::Context& ctx) {
  cancelAndClose();
  return std::unexpected(ctx.err());
}

// Also serves callers whose conn_ is already null, who get "connection closed". It marks the
// session lost if libpq calls it bad, and leaves it usable otherwise.
core::Error Connection::Impl::connError() {
  std::string msg = conn_ ? trimmed(PQerrorMessage(conn_)) : std::string();
  if (msg.empty()) {
    msg = "connection closed";
  }
  if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
    lost_ = true;
  }
  return core::unavailable(std::move(msg));
}

core::Error Connection::Impl::resultError(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) {
    sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  }
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  bool bad = conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD;
  if (bad) {
    lost_ = true;
  }
  if (sev != nullptr && primary != nullptr && code != nullptr) {
    // 23505 is a unique violation and is tested first, so it stays a conflict even on a bad
    // connection. Class 08 covers connection failures and 57P01 a shutdown by the administrator;
    // both count as unavailable, and other codes as internal.
    core::ErrorKind kind =
        std::strcmp(code, "23505") == 0 ? core::ErrorKind::kConflict
        : bad || std::strncmp(code, "08", 2) == 0 || std::strcmp(code, "57P01") == 0
            ? core::ErrorKind::kUnavailable
            : core::ErrorKind::kInternal;
    return core::Error(kind, fmt::format("{}: {} (SQLSTATE {})", sev, primary, code));
  }
  // Errors made by libpq itself (a lost connection, for one) carry no fields.
  std::string msg = trimmed(PQresultErrorMessage(res));
  if (msg.empty()) {
    return connError();
  }
  return core::Error(bad ? core::ErrorKind::kUnavailable : core::ErrorKind::kInternal, msg);
}

core::Status Connection::Impl::connect(const core::Context& ctx, const ConnParams& params) {
  if (wake_fd_ < 0) {
    return std::unexpected(core::unavailable("eventfd: " + core::errnoText(errno)));
  }
  if (ctx.done()) {
    return std::unexpected(ctx.err());
  }
  std::vector<const char*> keys, vals;
  std::optional<core::SteadyTime> deadline;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
    // With the non-blocking connect, libpq leaves connect_timeout to the caller, so it becomes a
    // deadline here. If the keyword occurs twice the later one counts, and a value that is not a
    // positive whole number clears the deadline.
    if (k == "connect_timeout") {
      int secs = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (ec == std::errc() && end == v.data() + v.size() && secs > 0) {
        // libpq's blocking connect reads values below 2 as 2; keep that.
        deadline = clock_.now() + std::chrono::seconds(std::max(secs, 2));
      } else {
        deadline.reset();
      }
    }
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // The earlier limit wins: connect_timeout 10 with an answer timeout of 5 s gives up after 5 s.
  if (auto limit = answerDeadline(); limit && (!deadline || *limit < *deadline)) {
    deadline = limit;
  }

  conn_ = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (conn_ == nullptr) {
    return std::unexpected(core::unavailable("out of memory"));
  }
  PQsetNoticeReceiver(conn_, noticeReceiver, &lost_);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    return std::unexpected(connError());
  }
  auto sub = watch(ctx);
  // libpq's rule for a fresh connection is to wait for a writable socket before the first
  // PQconnectPoll(), hence this start value.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) {
      break;
    }
    if (st == PGRES_POLLING_FAILED) {
      return std::unexpected(connError());
    }
    ASSIGN_OR_RETURN(Woke woke,
                     wait(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline));
    // No statement is running yet, so the connection is closed without a cancel request.
    if (woke == Woke::kContext) {
      close();
      lost_ = true;
      return std::unexpected(ctx.err());
    }
    if (woke == Woke::kTimeout) {
      close();
      lost_ = true;
      return std::unexpected(core::unavailable("timeout expired"));
    }
    st = PQconnectPoll(conn_);
  }
  // From here on, sending must not block on a full socket; flush() does the waiting so that the
  // context and the time limit still apply.
  if (PQsetnonblocking(conn_, 1) != 0) {
    return std::unexpected(connError());
  }
  return {};
}

core::Status Connection::Impl::flush(const core::Context& ctx) {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) {
      return {};
    }
    if (r < 0) {
      return std::unexpected(connError());
    }
    // Waits for input as well: a server that is itself blocked on sending stops reading, and
    // unless its data is taken in, both sides would wait for each other.
    ASSIGN_OR_RETURN(Woke woke, wait(ctx, POLLIN | POLLOUT, answerDeadline()));
    if (woke == Woke::kContext) {
      return abandon(ctx);
    }
    if (woke == Woke::kTimeout) {
      return noAnswer();
    }
    if (PQconsumeInput(conn_) == 0) {
      return std::unexpected(connError());
    }
  }
}

// Reads results until PQgetResult() returns null, since libpq accepts no new statement before
// that. An error from the server or the sink is therefore held in first_err while the rest is read
// and dropped, and the first one is returned. last, if given, receives the final result that is
// not a single row.
core::Status Connection::Impl::collect(const core::Context& ctx, const RowSink* sink,
                                       QueryResult* last) {
  std::optional<core::Error> first_err;
  for (;;) {
    // As long as PQisBusy() returns 0, PQgetResult() does not block; otherwise control goes to the
    // wait below.
    while (PQisBusy(conn_) == 0) {
      QueryResult res(PQgetResult(conn_));
      if (res.get() == nullptr) {
        if (first_err) {
          return std::unexpected(std::move(*first_err));
        }
        return {};
      }
      switch (PQresultStatus(res.get())) {
        case PGRES_SINGLE_TUPLE:
          if (!first_err && sink != nullptr) {
            // In single-row mode each result holds one row, hence row(0). The result is released
            // at the end of this round.
            if (auto st = (*sink)(res.row(0)); !st) {
              first_err = std::move(st).error();
            }
          }
          break;
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          // A streamed query closes with a result of zero rows, so in that case last carries no
          // rows.
          if (last != nullptr) {
            *last = std::move(res);
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY is not spoken here; the session is in a state we cannot leave cleanly.
          close();
          lost_ = true;
          return std::unexpected(core::unavailable("COPY statements are not supported"));
        default:
          if (!first_err) {
            first_err = resultError(res.get());
          }
          break;
      }
    }
    ASSIGN_OR_RETURN(Woke woke, wait(ctx, POLLIN, answerDeadline()));
    if (woke == Woke::kContext) {
      return abandon(ctx);
    }
    if (woke == Woke::kTimeout) {
      return noAnswer();
    }
    if (PQconsumeInput(conn_) == 0) {
      return std::unexpected(connError());
    }
  }
}

// Hands the statement to libpq with values and results in text format and the parameter types left
// to the server. Without a name the SQL goes as a one-off; with one, sql is not used. The pointer
// array may go away on return because libpq copies the values into its own buffer.
bool Connection::Impl::sendQuery(const std::string& sql, std::span<const ParamRef> params,
                                 const std::string* stmt_name) {
  constexpr size_t kInline = 16;
  const char* inline_values[kInline];
  std::vector<const char*> heap_values;
  const char** values = inline_values;
  if (params.size() > kInline) {
    heap_values.resize(params.size());
    values = heap_values.data();
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // A null pointer here is how libpq is told of SQL NULL.
    values[i] = params[i].text;
  }
  int n = static_cast<int>(params.size());
  return (stmt_name != nullptr
              ? PQsendQueryPrepared(conn_, stmt_name->c_str(), n, values, nullptr, nullptr, 0)
              : PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values, nullptr, nullptr, 0)) !=
         0;
}

core::Status Connection::Impl::send(const core::Context& ctx, const std::string& sql,
                                    std::span<const ParamRef> params,
                                    const std::string* stmt_name) {
  if (!sendQuery(sql, params, stmt_name)) {
    return std::unexpected(connError());
  }
  return flush(ctx);
}

// The counter moves on even if the prepare then fails, so a name the server may already hold is
// not tried again.
std::string Connection::Impl::nextStmtName() { return fmt::format("hr_stmt_{}", ++next_stmt_); }

// Creates the statement on the server and waits for its verdict. It does not record it: run()
// calls addPrepared() after success, so a rejected statement leaves no entry behind.
core::Status Connection::Impl::prepare(const core::Context& ctx, const std::string& sql,
                                       size_t nparams, std::string& name) {
  name = nextStmtName();
  if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(nparams), nullptr) == 0) {
    return std::unexpected(connError());
  }
  RETURN_IF_ERROR(flush(ctx));
  return collect(ctx, nullptr, nullptr);
}

const std::pair<const std::string, std::string>* Connection::Impl::findPrepared(
    const std::string& sql) {
  // Running the same statement in a row costs one string comparison and no lookup.
  if (last_prepared_ != nullptr && last_prepared_->first == sql) {
    return last_prepared_;
  }
  auto it = prepared_.find(sql);
  return it == prepared_.end() ? nullptr : &*it;
}

const std::pair<const std::string, std::string>* Connection::Impl::addPrepared(
    const std::string& sql, std::string name) {
  return &*prepared_.emplace(sql, std::move(name)).first;
}

void Connection::Impl::forgetPrepared(const std::string& name) {
  for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
    if (it->second == name) {
      // Cleared before the erase, or the shortcut in findPrepared() would read a destroyed entry.
      // Only the local record goes; nothing is sent to the server.
      if (last_prepared_ == &*it) {
        last_prepared_ = nullptr;
      }
      prepared_.erase(it);
      return;
    }
  }
}

core::Result<QueryResult> Connection::Impl::run(const core::Context& ctx, const std::string& sql,
                                                std::span<const ParamRef> params, bool prepared,
                                                const RowSink* sink) {
  if (conn_ == nullptr || lost_) {
    return std::unexpected(connError());
  }
  // Done before anything is sent, so a bad parameter leaves the session usable.
  RETURN_IF_ERROR(checkParams(params));
  // woken_ is meaningful only for a context that can end, since watch() drains in that case alone.
  // If an earlier context ended just after its answer arrived, the flag may still be set, and it
  // must not fail a statement whose context has no end.
  bool can_end = ctx.canEnd();
  auto sub = watch(ctx);
  if (can_end && woken_) {
    // ctx had ended already: the callback ran inside watch(). Nothing was sent.
    return std::unexpected(ctx.err());
  }
  const std::string* stmt_name = nullptr;
  if (prepared) {
    auto* entry = findPrepared(sql);
    // Once kMaxPrepared statements are held, entries are not replaced: a new SQL text keeps entry
    // null and is sent unprepared.
    if (entry == nullptr && prepared_.size() < kMaxPrepared) {
      std::string name;
      RETURN_IF_ERROR(prepare(ctx, sql, params.size(), name));
      entry = addPrepared(sql, std::move(name));
    }
    if (entry != nullptr) {
      last_prepared_ = entry;
      stmt_name = &entry->second;
    }
  }
  RETURN_IF_ERROR(send(ctx, sql, params, stmt_name));
  if (sink != nullptr) {
    // Has to follow the send and come before the first PQgetResult(). send() meets this, as
    // flush() takes in data but fetches no result.
    PQsetSingleRowMode(conn_);
  }
  QueryResult last;
  RETURN_IF_ERROR(collect(ctx, sink, &last));
  return last;
}

core::Status Connection::Impl::execSimple(const core::Context& ctx, const std::string& sql) {
  if (conn_ == nullptr || lost_) {
    return std::unexpected(connError());
  }
  bool can_end = ctx.canEnd();
  auto sub = watch(ctx);
  if (can_end && woken_) {
    return std::unexpected(ctx.err());
  }
  // The simple protocol allows several statements in one text but no parameters. Their results are
  // dropped, and the first error is returned.
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    return std::unexpected(connError());
  }
  RETURN_IF_ERROR(flush(ctx));
  return collect(ctx, nullptr, nullptr);
}

// Meant for the time between statements, as it discards any result it finds. The poll has a
// timeout of 0 and so does not wait.
bool Connection::Impl::aliveWhileIdle() {
  if (broken()) {
    return false;
  }
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  // Needed because poll() ignores a negative descriptor and would report nothing, which would look
  // like a healthy session.
  if (fd.fd < 0) {
    return false;
  }
  if (::poll(&fd, 1, 0) > 0) {
    // Nothing is expected while idle except notices; an end of file or an error shows a
    // session the server has ended.
    if (PQconsumeInput(conn_) == 0) {
      lost_ = true;
      return false;
    }
    // Lets libpq work through what was read. A FATAL notice among it sets lost_ through
    // noticeReceiver(), which is why broken() is asked again at the end.
    while (PQisBusy(conn_) == 0) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        break;
      }
      PQclear(r);
    }
  }
  return !broken();
}

// ---- the public face ------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
void Connection::setAnswerTimeout(core::Duration d) {
  if (impl_) {
    impl_->setAnswerTimeout(d);
  }
}

// Defaulted here because destroying the unique_ptr needs the full type of Impl, which
// connection_impl.h brings in.
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

core::Result<Connection> Connection::open(const core::Runtime& rt, const core::Context& ctx,
                                          const ConnParams& params, core::Duration answer_timeout) {
  auto impl = std::make_unique<Impl>(rt);
  // Set before connect(), so that the limit covers the set-up too. If connect() fails, the
  // destructor of Impl closes what was begun.
  impl->setAnswerTimeout(answer_timeout);
  RETURN_IF_ERROR(impl->connect(ctx, params));
  return Connection(std::move(impl));
}

// Collects the whole result before returning and leaves no prepared statement behind. Like the
// other statement methods, it requires a connection that has not been moved from.
core::Result<QueryResult> Connection::exec(const core::Context& ctx, std::string_view sql,
                                           const ParamList& params) {
  return impl_->run(ctx, std::string(sql), params.refs(), false, nullptr);
}

core::Result<QueryResult> Connection::execPrepared(const core::Context& ctx, const std::string& sql,
                                                   const ParamList& params) {
  return impl_->run(ctx, sql, params.refs(), true, nullptr);
}

core::Status Connection::stream(const core::Context& ctx, const std::string& sql,
                                const ParamList& params, const RowSink& sink) {
  // The statement is prepared and kept for reuse. Rows go to the sink as they arrive, so what
  // run() returns holds none and only its error is passed on.
  auto res = impl_->run(ctx, sql, params.refs(), true, &sink);
  if (!res) {
    return std::unexpected(std::move(res).error());
  }
  return {};
}

core::Status Connection::streamUnprepared(const core::Context& ctx, std::string_view sql,
                                          const RowSink& sink) {
  auto res = impl_->run(ctx, std::string(sql), {}, false, &sink);
  if (!res) {
    return std::unexpected(std::move(res).error());
  }
  return {};
}

core::Status Connection::execSimple(const core::Context& ctx, std::string_view sql) {
  return impl_->execSimple(ctx, std::string(sql));
}

// A lone ";" is an empty query: it does no work but makes a full round trip, and collect() accepts
// the empty-query result as success.
core::Status Connection::ping(const core::Context& ctx) { return execSimple(ctx, ";"); }

// A moved-from connection has no Impl and counts as broken.
bool Connection::broken() const { return !impl_ || impl_->broken(); }

bool Connection::aliveWhileIdle() { return impl_ && impl_->aliveWhileIdle(); }

int Connection::backendPid() const { return impl_ ? impl_->backendPid() : 0; }

}  // namespace pg
