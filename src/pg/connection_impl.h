// The libpq plumbing under Connection and PipelinedConnection: one non-blocking PGconn,
// waits on its socket that the end of a Context cuts short, errors in the form callers see,
// and the cache of prepared statements. Internal to pg.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "pg/connection.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

namespace core {
class TaskPool;
}

namespace pg {

// Statement texts prepared per connection at most; beyond, statements run unprepared.
inline constexpr size_t kMaxPrepared = 512;

class Connection::Impl {
 public:
  // The clock bounds connection set-ups; the task pool sends cancel requests.
  explicit Impl(const core::Runtime& rt);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  core::Status connect(const core::Context& ctx, const ConnParams& params);
  // See Connection::setAnswerTimeout.
  void setAnswerTimeout(core::Duration d) { answer_timeout_ = d; }
  core::Result<QueryResult> run(const core::Context& ctx, const std::string& sql,
                                std::span<const ParamRef> params, bool prepared,
                                const RowSink* sink);
  core::Status execSimple(const core::Context& ctx, const std::string& sql);

  bool broken() const {
    return lost_ || conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD ||
           PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }
  bool lost() const { return lost_ || conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD; }
  bool aliveWhileIdle();
  int backendPid() const { return conn_ ? PQbackendPID(conn_) : 0; }

  // Makes a wait on the wake descriptor return (the end of a context, another thread).
  void wake();

 private:
  friend class PipelinedConnection;

  enum class Woke : uint8_t { kSocket, kContext, kTimeout };

  void close();
  // Empties the wake descriptor: a read only when a callback has written to it, or when
  // poll saw it readable (seen_readable) whatever woken_ says, since a wake-up can set the
  // flag, be drained, and write only afterwards; left unread, that write would make every
  // later poll return at once.
  void drainWake(bool seen_readable = false);
  // Arranges for the end of ctx to wake wait(). A context that can never end needs no
  // wake-up; wait() then leaves the wake descriptor alone, and whatever an earlier context
  // left there is drained by the next watch() that registers.
  core::Subscription watch(const core::Context& ctx);
  core::Result<Woke> wait(const core::Context& ctx, short events,
                          std::optional<core::SteadyTime> deadline);
  // Whatever is in flight is given up: the server is asked to cancel it (on a pool thread,
  // as PQcancel opens a connection of its own and blocks) and ours is closed.
  void cancelAndClose();
  // cancelAndClose() for a statement whose ctx ended; returns ctx.err().
  std::unexpected<core::Error> abandon(const core::Context& ctx);
  core::Error connError();
  core::Error resultError(const PGresult* res);
  core::Status flush(const core::Context& ctx);
  // Hands one statement to libpq (named: prepared under that name); false when it refused.
  bool sendQuery(const std::string& sql, std::span<const ParamRef> params,
                 const std::string* stmt_name);
  core::Status send(const core::Context& ctx, const std::string& sql,
                    std::span<const ParamRef> params, const std::string* stmt_name);
  std::string nextStmtName();
  // Reads every result of the statement in flight. Rows of PGRES_SINGLE_TUPLE results go to
  // sink; the last tuples/command result is kept in *last.
  core::Status collect(const core::Context& ctx, const RowSink* sink, QueryResult* last);
  core::Status prepare(const core::Context& ctx, const std::string& sql, size_t nparams,
                       std::string& name);
  // The cache entry of a prepared statement's text, or null.
  const std::pair<const std::string, std::string>* findPrepared(const std::string& sql);
  // A cache entry made for sql under a fresh name (the caller prepares it).
  const std::pair<const std::string, std::string>* addPrepared(const std::string& sql,
                                                               std::string name);
  void forgetPrepared(const std::string& name);

  // The deadline of one wait for the server under the answer limit; absent without one.
  std::optional<core::SteadyTime> answerDeadline() const;
  // cancelAndClose() for a server that did not answer within the limit.
  std::unexpected<core::Error> noAnswer();

  const core::Clock& clock_;
  core::TaskPool& tasks_;
  core::Duration answer_timeout_{0};  // zero: none
  PGconn* conn_ = nullptr;
  int wake_fd_;
  std::atomic<bool> woken_{false};
  bool lost_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  // The entry of prepared_ used last: a program mostly runs one statement over and over, and
  // comparing its text is cheaper than hashing it. Entries are erased only when their
  // prepare, sent in a pipeline, failed.
  const std::pair<const std::string, std::string>* last_prepared_ = nullptr;
  uint64_t next_stmt_ = 0;
};

}  // namespace pg
