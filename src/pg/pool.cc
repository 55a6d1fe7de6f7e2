#include "pg/pool.h"

#include "core/scope_exit.h"
#include "core/timer_service.h"
#include "pg/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace pg {

namespace {

struct IdleConn {
  std::unique_ptr<Connection> conn;
  core::SteadyTime created;
  core::SteadyTime idle_since;
};

}  // namespace

struct Pool::State : std::enable_shared_from_this<Pool::State> {
  explicit State(const core::Runtime& runtime) : rt(runtime) {}

  const core::Runtime& rt;
  ConnParams params;
  PoolConfig config;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleConn> idle;        // guarded by mu; most recently used last
  int total = 0;                     // guarded by mu
  bool closed = false;               // guarded by mu
  std::atomic<int> waiters{0};       // takes that found no connection and wait
  core::TimerService::Id timer = 0;  // guarded by mu

  bool expired(core::SteadyTime created, core::SteadyTime t) const {
    return config.max_conn_lifetime > core::Duration::zero() &&
           t - created >= config.max_conn_lifetime;
  }

  // Drops idle connections past their lifetime or idle time (keeping min_conns), opens
  // connections up to min_conns, and schedules the next round.
  void healthCheck() {
    std::vector<IdleConn> drop;
    {
      std::lock_guard lock(mu);
      if (closed) {
        return;
      }
      auto t = rt.clock().now();
      std::vector<IdleConn> keep;
      for (auto& c : idle) {
        bool idle_too_long = config.max_conn_idle_time > core::Duration::zero() &&
                             t - c.idle_since >= config.max_conn_idle_time &&
                             total - static_cast<int>(drop.size()) > config.min_conns;
        if (expired(c.created, t) || idle_too_long) {
          drop.push_back(std::move(c));
        } else {
          keep.push_back(std::move(c));
        }
      }
      idle = std::move(keep);
      total -= static_cast<int>(drop.size());
    }
    drop.clear();
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closed || total >= config.min_conns) {
          break;
        }
        ++total;
      }
      auto ctx = rt.background().withTimeout(std::chrono::seconds(30));
      auto conn = Connection::open(rt, ctx, params, config.answer_timeout);
      std::lock_guard lock(mu);
      if (!conn) {
        --total;
        cv.notify_one();
        break;
      }
      idle.push_back(
          {std::make_unique<Connection>(std::move(*conn)), rt.clock().now(), rt.clock().now()});
      cv.notify_one();
    }
    schedule();
  }

  using Taken = Borrowed;

  // Shares connections between the statements of Pool::execPipelined.
  std::unique_ptr<Pipeline> pipeline;

  // A connection for the caller's exclusive use (see Pool::acquire); give it back with put().
  core::Result<Taken> take(const core::Context& ctx);

  // Returns a connection taken with take(): kept idle, or dropped when it broke, outlived
  // its lifetime or the pool was closed.
  void put(std::unique_ptr<Connection> conn, core::SteadyTime created) {
    auto t = rt.clock().now();
    std::unique_ptr<Connection> drop;
    {
      std::lock_guard lock(mu);
      if (closed || conn->broken() || expired(created, t)) {
        drop = std::move(conn);
        --total;
      } else {
        idle.push_back({std::move(conn), created, t});
      }
      cv.notify_one();
    }
  }

  void schedule() {
    std::weak_ptr<State> weak = weak_from_this();
    auto id = rt.timers().after(config.health_check_period, [weak] {
      if (auto s = weak.lock()) {
        s->healthCheck();
      }
    });
    std::lock_guard lock(mu);
    if (closed) {
      rt.timers().cancel(id);
    } else {
      timer = id;
    }
  }
};

core::Result<std::unique_ptr<Pool>> Pool::create(const core::Runtime& rt, const std::string& url) {
  ASSIGN_OR_RETURN(SplitURL split, splitPoolSettings(url));
  ASSIGN_OR_RETURN(ConnParams params, parseConnString(split.conninfo));
  // Timestamps are read back in UTC whatever the server's default zone is.
  std::string options;
  for (auto it = params.begin(); it != params.end();) {
    if (it->first == "options") {
      options = it->second + " ";
      it = params.erase(it);
    } else {
      ++it;
    }
  }
  params.emplace_back("options", options + "-c TimeZone=UTC");
  auto state = std::make_shared<State>(rt);
  state->params = std::move(params);
  state->config = split.config;
  std::weak_ptr<State> weak = state;
  ConnSource source{
      .take = [weak](const core::Context& ctx) -> core::Result<Borrowed> {
        if (auto s = weak.lock()) {
          return s->take(ctx);
        }
        return core::fail(core::ErrorKind::kUnavailable, "closed pool");
      },
      .put =
          [weak](Borrowed b) {
            if (auto s = weak.lock()) {
              s->put(std::move(b.conn), b.created);
            }
          },
      .expired =
          [weak](core::SteadyTime created) {
            auto s = weak.lock();
            return !s || s->expired(created, s->rt.clock().now());
          },
      .wanted =
          [weak] {
            auto s = weak.lock();
            return !s || s->waiters > 0;
          },
  };
  // Busy lanes keep their connections, so at least one is left to ordinary statements
  // (unless the pool has only one).
  const int lanes =
      std::min(state->config.pipeline_conns, std::max(1, state->config.max_conns - 1));
  state->pipeline =
      std::make_unique<Pipeline>(rt, std::move(source), lanes, state->config.pipeline_threshold);
  if (state->config.health_check_period > core::Duration::zero()) {
    state->schedule();
  }
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Pool::Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}

Pool::~Pool() { close(); }

void Pool::close() {
  // The pipeline's idle lanes give their connections back first, without the pool's lock
  // (which giving back takes); they are dropped below with the other idle ones.
  state_->pipeline->close();
  std::vector<IdleConn> drop;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      return;
    }
    state_->closed = true;
    if (state_->timer != 0) {
      state_->rt.timers().cancel(state_->timer);
    }
    drop = std::move(state_->idle);
    state_->idle.clear();
    state_->total -= static_cast<int>(drop.size());
    state_->cv.notify_all();
  }
}

core::Result<Pool::State::Taken> Pool::State::take(const core::Context& ctx) {
  State* st = this;
  // Registered only before the first wait: the common case finds an idle connection and
  // costs no registration. It must be made without holding mu, since a context that has
  // already ended runs the callback at once.
  std::optional<core::Subscription> sub;
  struct Waiting {
    explicit Waiting(State* s) : st(s) {}
    ~Waiting() { --st->waiters; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    State* st;
  };
  std::optional<Waiting> waiting;
  std::shared_ptr<std::atomic<bool>> timed_out;
  core::TimerService::Id limit_timer = 0;
  core::ScopeExit cancel_limit([st, &limit_timer] {
    if (limit_timer != 0) {
      st->rt.timers().cancel(limit_timer);
    }
  });
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->closed) {
      return core::fail(core::ErrorKind::kUnavailable, "closed pool");
    }
    if (!st->idle.empty()) {
      IdleConn c = std::move(st->idle.back());
      st->idle.pop_back();
      lock.unlock();
      if (!st->expired(c.created, st->rt.clock().now()) && c.conn->aliveWhileIdle()) {
        return Taken{std::move(c.conn), c.created};
      }
      c.conn.reset();
      lock.lock();
      --st->total;
      continue;
    }
    if (st->total < st->config.max_conns) {
      ++st->total;
      lock.unlock();
      auto conn = Connection::open(st->rt, ctx, st->params, st->config.answer_timeout);
      if (!conn) {
        lock.lock();
        --st->total;
        st->cv.notify_one();
        return std::unexpected(std::move(conn).error());
      }
      return Taken{std::make_unique<Connection>(std::move(*conn)), st->rt.clock().now()};
    }
    if (!sub) {
      // From here on this take counts as waiting: lanes of the pipeline that fall idle give
      // their connections back, and those idle already do so now.
      ++st->waiters;
      waiting.emplace(st);
      lock.unlock();
      st->pipeline->releaseIdle();
      sub = ctx.onDone([st] {
        std::lock_guard inner(st->mu);
        st->cv.notify_all();
      });
      // The wait's own limit, whatever ctx allows; the timer holds no reference to the
      // pool's state, which may go first.
      timed_out = std::make_shared<std::atomic<bool>>(false);
      limit_timer = st->rt.timers().after(
          st->config.acquire_timeout,
          [weak = std::weak_ptr<State>(st->shared_from_this()), flag = timed_out] {
            flag->store(true);
            if (auto alive = weak.lock()) {
              std::lock_guard inner(alive->mu);
              alive->cv.notify_all();
            }
          });
      lock.lock();
      continue;
    }
    if (ctx.done()) {
      return std::unexpected(ctx.err());
    }
    if (timed_out && timed_out->load()) {
      return core::fail(core::ErrorKind::kUnavailable,
                        fmt::format("no database connection free within {}ms",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        st->config.acquire_timeout)
                                        .count()));
    }
    st->cv.wait(lock);
  }
}

core::Result<Pool::Lease> Pool::acquire(const core::Context& ctx) {
  ASSIGN_OR_RETURN(State::Taken t, state_->take(ctx));
  return Lease(state_, std::move(t.conn), t.created);
}

namespace {

// Runs f on a connection of st borrowed for the call. The pool outlives the call, so this
// goes without a Lease and the reference to the shared state it would take and drop.
template <class F>
auto withConn(Pool::State& st, const core::Context& ctx, F&& f)
    -> decltype(f(std::declval<Connection&>())) {
  ASSIGN_OR_RETURN(Pool::State::Taken t, st.take(ctx));
  core::ScopeExit giveback([&st, &t] { st.put(std::move(t.conn), t.created); });
  return f(*t.conn);
}

}  // namespace

core::Result<QueryResult> Pool::exec(const core::Context& ctx, const std::string& sql,
                                     const ParamList& params) {
  return withConn(*state_, ctx,
                  [&](Connection& conn) { return conn.execPrepared(ctx, sql, params); });
}

core::Result<QueryResult> Pool::execPipelined(const core::Context& ctx, const std::string& sql,
                                              const ParamList& params) {
  return state_->pipeline->exec(ctx, sql, params);
}

std::vector<core::Result<QueryResult>> Pool::execPipelinedBatch(
    const core::Context& ctx, const std::string& sql,
    std::span<const std::span<const ParamRef>> params) {
  return state_->pipeline->execBatch(ctx, sql, params);
}

core::Status Pool::stream(const core::Context& ctx, const std::string& sql, const ParamList& params,
                          const RowSink& sink) {
  ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
  return lease->stream(ctx, sql, params, sink);
}

core::Status Pool::execSimple(const core::Context& ctx, const std::string& sql) {
  ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
  return lease->execSimple(ctx, sql);
}

core::Status Pool::ping(const core::Context& ctx) {
  ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
  return lease->ping(ctx);
}

Pool::Stats Pool::stats() const {
  // Counted before the pool's lock is taken: the pipeline takes that lock inside its own,
  // never the other way round.
  const int pipelined = state_->pipeline->inFlight();
  std::lock_guard lock(state_->mu);
  return Stats{state_->total, static_cast<int>(state_->idle.size()), state_->waiters.load(),
               pipelined};
}

const PoolConfig& Pool::config() const { return state_->config; }

// ---- Lease ----------------------------------------------------------------------------

Pool::Lease::Lease(std::shared_ptr<State> state, std::unique_ptr<Connection> conn,
                   core::SteadyTime created)
    : state_(std::move(state)), conn_(std::move(conn)), created_(created) {}

Pool::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), conn_(std::move(other.conn_)), created_(other.created_) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

Pool::Lease::~Lease() { release(); }

void Pool::Lease::release() {
  if (!state_ || !conn_) {
    return;
  }
  state_->put(std::move(conn_), created_);
  state_.reset();
}

}  // namespace pg
