#include "pg/pipelined_connection.h"

#include "core/text.h"
#include "pg/connection_impl.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cassert>
#include <cerrno>
#include <utility>

namespace pg {

PipelinedConnection::PipelinedConnection(Connection conn) : impl_(std::move(conn.impl_)) {
  assert(impl_ != nullptr);
  Connection::Impl& c = *impl_;
  if (c.conn_ != nullptr && !c.lost_ && PQenterPipelineMode(c.conn_) == 0) {
    c.lost_ = true;
  }
}

PipelinedConnection::PipelinedConnection(PipelinedConnection&& other) noexcept = default;
PipelinedConnection& PipelinedConnection::operator=(PipelinedConnection&& other) noexcept = default;
PipelinedConnection::~PipelinedConnection() = default;

Connection PipelinedConnection::leave() && {
  assert(impl_ != nullptr);
  Connection::Impl& c = *impl_;
  if (c.conn_ != nullptr && PQpipelineStatus(c.conn_) != PQ_PIPELINE_OFF &&
      (!pipe_.empty() || PQexitPipelineMode(c.conn_) == 0)) {
    // Results still owed would meet the next ordinary statement: the session goes.
    c.close();
    c.lost_ = true;
  }
  reset();
  return Connection(std::move(impl_));
}

bool PipelinedConnection::lost() const { return !impl_ || impl_->lost(); }

void PipelinedConnection::wake() { impl_->wake(); }

core::Status PipelinedConnection::send(std::span<const PipelinedStatement> stmts) {
  for (const PipelinedStatement& st : stmts) {
    RETURN_IF_ERROR(checkParams(st.params));
  }
  Connection::Impl& c = *impl_;
  if (c.conn_ == nullptr || c.lost_) {
    return std::unexpected(c.connError());
  }
  // On failure the connection is marked lost but stays open: another thread may be waiting
  // on its socket. The steps of this call are dropped; those before it fail when read.
  const size_t steps_before = pipe_.size();
  auto failed = [&] {
    core::Error err = c.connError();
    c.lost_ = true;
    pipe_.resize(steps_before);
    return std::unexpected(std::move(err));
  };
  using Kind = Step::Kind;
  for (const PipelinedStatement& st : stmts) {
    const std::string& sql = *st.sql;
    const std::string* name = nullptr;
    const auto* entry = c.findPrepared(sql);
    if (entry == nullptr && c.prepared_.size() < kMaxPrepared) {
      // Prepared in the pipeline itself; the statements after it use the name at once.
      std::string fresh = c.nextStmtName();
      if (PQsendPrepare(c.conn_, fresh.c_str(), sql.c_str(), static_cast<int>(st.params.size()),
                        nullptr) == 0 ||
          PQpipelineSync(c.conn_) == 0) {
        return failed();
      }
      pipe_.push_back({Kind::kPrepare, fresh});
      pipe_.push_back({Kind::kSync, {}});
      entry = c.addPrepared(sql, std::move(fresh));
    }
    if (entry != nullptr) {
      c.last_prepared_ = entry;
      name = &entry->second;
    }
    if (!c.sendQuery(sql, st.params, name) || PQpipelineSync(c.conn_) == 0) {
      return failed();
    }
    pipe_.push_back({Kind::kStatement, name != nullptr ? *name : std::string()});
    pipe_.push_back({Kind::kSync, {}});
  }
  return {};
}

void PipelinedConnection::reset() {
  pipe_.clear();
  done_.reset();
  last_.reset();
  err_.reset();
  failed_prepares_.clear();
}

core::Error PipelinedConnection::fail(core::Error err, const PipelineSink& sink) {
  std::deque<Step> owed;
  owed.swap(pipe_);
  bool held = done_.has_value();
  reset();
  impl_->close();
  impl_->lost_ = true;
  if (held) {
    sink(std::unexpected(err));  // complete, but its Sync (the commit) was never answered
  }
  for (const Step& step : owed) {
    if (step.kind == Step::Kind::kStatement) {
      sink(std::unexpected(err));
    }
  }
  return err;
}

core::Status PipelinedConnection::takeResults(const PipelineSink& sink) {
  using Kind = Step::Kind;
  Connection::Impl& c = *impl_;
  while (!pipe_.empty() && PQisBusy(c.conn_) == 0) {
    PGresult* raw = PQgetResult(c.conn_);
    Step& step = pipe_.front();
    if (step.kind == Kind::kSync) {
      if (raw == nullptr) {
        // Nothing more for now (the Sync's answer has not been read yet).
        return {};
      }
      QueryResult res(raw);
      if (PQresultStatus(raw) != PGRES_PIPELINE_SYNC) {
        return std::unexpected(c.resultError(raw));
      }
      pipe_.pop_front();
      if (done_) {
        // The statement before this Sync is committed (or failed) now.
        core::Result<QueryResult> done = std::move(*done_);
        done_.reset();
        sink(std::move(done));
      }
      continue;
    }
    if (raw == nullptr) {
      // The prepare or statement is complete.
      if (step.kind == Kind::kPrepare) {
        if (err_) {
          c.forgetPrepared(step.name);
          failed_prepares_.insert_or_assign(step.name, std::move(*err_));
        }
      } else if (err_) {
        auto it = step.name.empty() ? failed_prepares_.end() : failed_prepares_.find(step.name);
        done_ = std::unexpected(it != failed_prepares_.end() ? it->second : std::move(*err_));
      } else {
        done_ = last_ ? std::move(*last_) : QueryResult();
      }
      last_.reset();
      err_.reset();
      pipe_.pop_front();
      continue;
    }
    QueryResult res(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        last_ = std::move(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        return core::fail(core::ErrorKind::kUnavailable, "COPY statements are not supported");
      case PGRES_PIPELINE_ABORTED:
        // Not expected, as every statement has a Sync of its own.
        if (!err_) {
          err_ = core::Error(core::ErrorKind::kInternal,
                             "statement not run: an earlier statement of its pipeline failed");
        }
        break;
      default:
        if (!err_) {
          err_ = c.resultError(raw);
        }
        break;
    }
  }
  if (pipe_.empty()) {
    failed_prepares_.clear();
  }
  return {};
}

core::Status PipelinedConnection::take(const PipelineSink& sink) {
  Connection::Impl& c = *impl_;
  if (c.conn_ == nullptr || c.lost_) {
    return std::unexpected(fail(c.connError(), sink));
  }
  if (PQconsumeInput(c.conn_) == 0) {
    return std::unexpected(fail(c.connError(), sink));
  }
  if (auto st = takeResults(sink); !st) {
    return std::unexpected(fail(std::move(st).error(), sink));
  }
  return {};
}

core::Result<PipelinedConnection::Wait> PipelinedConnection::prepareWait() {
  Connection::Impl& c = *impl_;
  if (c.conn_ == nullptr || c.lost_) {
    return std::unexpected(c.connError());
  }
  int pending = PQflush(c.conn_);
  if (pending < 0) {
    c.lost_ = true;
    return std::unexpected(c.connError());
  }
  return Wait{.sock = PQsocket(c.conn_), .want_write = pending == 1};
}

core::Result<bool> PipelinedConnection::wait(const core::Context& ctx, Wait w) {
  Connection::Impl& c = *impl_;
  // The wake descriptor is drained only after it woke this wait, never before: a wake-up
  // given between the caller's look under its lock and this wait must not be lost. A stale
  // one costs the caller one more look.
  core::Subscription sub;
  if (ctx.canEnd()) {
    sub = ctx.onDone([&c] { c.wake(); });
  }
  pollfd fds[2] = {{w.sock, static_cast<short>(w.want_write ? POLLIN | POLLOUT : POLLIN), 0},
                   {c.wake_fd_, POLLIN, 0}};
  for (;;) {
    // The one-second cap only guards against a missed wake-up.
    int n = ::poll(fds, 2, 1000);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(core::unavailable("poll: " + core::errnoText(errno)));
    }
    if (fds[1].revents != 0) {
      c.drainWake(true);
    }
    return !ctx.done();
  }
}

void PipelinedConnection::abandon() {
  reset();
  impl_->cancelAndClose();
}

}  // namespace pg
