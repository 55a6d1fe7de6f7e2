#include "pg/pipeline.h"

#include "core/scope_exit.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace pg {

namespace {

// A lane idle for this long has its connection checked (without a round trip) before it is
// used again, so that a server restart or an ended session costs no failed statement. A
// lane in steady use skips the check: a session ended within this time looks the same as
// one ended just after a check.
constexpr auto kCheckIdleAfter = std::chrono::milliseconds(50);

Pipeline::Results failAll(size_t n, const core::Error& err) {
  Pipeline::Results out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(std::unexpected(err));
  }
  return out;
}

}  // namespace

// One caller's statements (sent together), shared between the caller and the lane's queue
// of requests in flight, since a caller whose context ends leaves before its results arrive.
struct Pipeline::Request {
  explicit Request(size_t n) : expected(n) { results.reserve(n); }
  const size_t expected;
  // Guarded by the lane's mu.
  bool done() const { return results.size() == expected; }  // every result is in
  bool abandoned = false;                                   // the caller left
  bool promoted = false;                                    // the caller is to take the reader role
  Results results;
  std::condition_variable cv;
};

struct Pipeline::Lane {
  using Status = LaneStatus;
  // Read without the lock to choose a lane; written under it.
  std::atomic<Status> status{Status::kClosed};
  std::atomic<size_t> load{0};  // requests in flight

  std::mutex mu;
  // The lane's connection, in one of two forms (or none): guarded by mu.
  std::unique_ptr<Connection> idle;         // an ordinary connection, while nobody reads
  std::optional<PipelinedConnection> busy;  // in pipeline mode, while a caller reads
  core::SteadyTime created{};               // guarded by mu: when the connection was opened
  std::deque<RequestPtr> inflight;          // guarded by mu; in the order sent
  bool reading = false;                     // guarded by mu: a caller holds the reader role
  core::SteadyTime idle_since{};            // guarded by mu: when the last reader left

  bool hasConn() const { return idle != nullptr || busy.has_value(); }
};

Pipeline::Pipeline(const core::Runtime& rt, ConnSource source, int width, int threshold)
    : clock_(rt.clock()), source_(std::move(source)), threshold_(threshold) {
  for (int i = 0; i < std::max(1, width); ++i) {
    lanes_.push_back(std::make_unique<Lane>());
  }
}

Pipeline::~Pipeline() = default;

void Pipeline::close() {
  closed_ = true;
  releaseIdle();
}

int Pipeline::inFlight() {
  int n = 0;
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    n += static_cast<int>(lane->inflight.size());
  }
  return n;
}

void Pipeline::releaseIdle() {
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    checkLocked(*lane);
    if (lane->idle) {
      dropConnLocked(*lane);
    }
  }
}

void Pipeline::checkLocked([[maybe_unused]] const Lane& lane) {
  assert((lane.status.load() == Lane::Status::kOpen) == lane.hasConn());
  assert(!(lane.idle && lane.busy));
  assert(lane.busy.has_value() == lane.reading || !lane.hasConn());
  assert(lane.reading || lane.inflight.empty());
  assert(lane.load.load() >= lane.inflight.size());
}

Pipeline::Choice Pipeline::choose(bool shared) {
  // In this order of preference:
  //  1. an idle open lane: nobody waits there, and its connection is at hand. It is claimed
  //     by raising its load from 0, so that no other caller takes it for idle as well;
  //  2. a closed lane, which this caller opens (claimed by moving it to kOpening);
  //  3. when lanes are shared, the open lane with the fewest requests in flight;
  //  4. else none: the caller runs alone rather than wait behind another's statement.
  for (auto& lane : lanes_) {
    size_t idle = 0;
    if (lane->status.load(std::memory_order_acquire) == Lane::Status::kOpen &&
        lane->load.compare_exchange_strong(idle, 1)) {
      return {lane.get(), false};
    }
  }
  Lane* least_busy = nullptr;
  for (auto& lane : lanes_) {
    auto status = Lane::Status::kClosed;
    if (lane->status.compare_exchange_strong(status, Lane::Status::kOpening)) {
      ++lane->load;
      return {lane.get(), true};
    }
    if (shared && status == Lane::Status::kOpen &&
        (least_busy == nullptr || lane->load < least_busy->load)) {
      least_busy = lane.get();
    }
  }
  if (least_busy != nullptr) {
    ++least_busy->load;
  }
  return {least_busy, false};
}

core::Status Pipeline::open(const core::Context& ctx, Lane& lane) {
  auto taken = source_.take(ctx);
  std::lock_guard lock(lane.mu);
  if (!taken) {
    lane.status = Lane::Status::kClosed;
    return std::unexpected(std::move(taken).error());
  }
  lane.idle = std::move(taken->conn);
  lane.created = taken->created;
  lane.status = Lane::Status::kOpen;
  checkLocked(lane);
  return {};
}

core::Result<QueryResult> Pipeline::exec(const core::Context& ctx, const std::string& sql,
                                         const ParamList& params) {
  RETURN_IF_ERROR(checkParams(params.refs()));
  const std::span<const ParamRef> one = params.refs();
  return std::move(run(ctx, sql, {&one, 1}).front());
}

Pipeline::Results Pipeline::execBatch(const core::Context& ctx, const std::string& sql,
                                      std::span<const std::span<const ParamRef>> params) {
  for (std::span<const ParamRef> p : params) {
    if (!checkParams(p)) {
      // Refused statements fail alone; the others run one by one (a rare way).
      Results out;
      for (std::span<const ParamRef> q : params) {
        out.push_back(exec(ctx, sql, q));
      }
      return out;
    }
  }
  return run(ctx, sql, params);
}

Pipeline::Results Pipeline::run(const core::Context& ctx, const std::string& sql,
                                std::span<const std::span<const ParamRef>> params) {
  const size_t n = params.size();
  if (n == 0) {
    return {};
  }
  if (ctx.done()) {
    return failAll(n, ctx.err());
  }
  if (closed_) {
    return failAll(n, core::Error(core::ErrorKind::kUnavailable, "closed pool"));
  }
  // Callers under way, this one included, decide whether lanes are shared.
  const bool shared = ++callers_ > threshold_;
  core::ScopeExit leaving([this] { --callers_; });
  auto [lane, opens] = choose(shared);
  if (lane == nullptr) {
    return execAlone(ctx, sql, params);
  }
  if (opens) {
    if (auto st = open(ctx, *lane); !st) {
      --lane->load;
      return failAll(n, st.error());
    }
  }
  return execOnLane(ctx, *lane, sql, params);
}

Pipeline::Results Pipeline::execOnLane(const core::Context& ctx, Lane& lane, const std::string& sql,
                                       std::span<const std::span<const ParamRef>> params) {
  // The caller's place in lane.load (taken by choose) is given back by whoever finishes
  // the request, or below when it is not sent.
  const size_t n = params.size();
  auto req = std::make_shared<Request>(n);
  // Declared before the lock so that it is released after it: its callback takes the lock.
  std::optional<core::Subscription> sub;
  std::unique_lock lock(lane.mu);
  auto alone = [&] {
    --lane.load;
    lock.unlock();
    return execAlone(ctx, sql, params);
  };
  if (!lane.hasConn()) {
    return alone();
  }
  checkLocked(lane);
  if (!lane.reading && clock_.now() - lane.idle_since >= kCheckIdleAfter &&
      (source_.expired(lane.created) || !lane.idle->aliveWhileIdle())) {
    // An idle lane whose session the server ended meanwhile, or that outlived its
    // lifetime, gets a new connection before anything is sent on it.
    dropConnLocked(lane, Lane::Status::kOpening);
    lock.unlock();
    if (auto st = open(ctx, lane); !st) {
      --lane.load;
      return failAll(n, st.error());
    }
    lock.lock();
    if (!lane.hasConn()) {
      return alone();
    }
  }
  if (!lane.reading) {
    // The first caller of an idle lane puts its connection into pipeline mode.
    lane.busy.emplace(std::move(*lane.idle));
    lane.idle.reset();
  }
  assert(lane.busy);
  PipelinedConnection& conn = *lane.busy;
  std::vector<PipelinedStatement> stmts;
  stmts.reserve(n);
  for (std::span<const ParamRef> p : params) {
    stmts.push_back({&sql, p});
  }
  if (auto sent = conn.send(stmts); !sent) {
    --lane.load;
    if (lane.reading) {
      conn.wake();  // the reader finds the connection lost and fails the rest
    } else {
      failInflightLocked(lane, sent.error());
      dropConnLocked(lane);
    }
    return failAll(n, sent.error());
  }
  lane.inflight.push_back(req);
  if (!lane.reading) {
    lane.reading = true;
    return read(ctx, lane, lock, req);
  }
  for (;;) {
    if (req->promoted) {
      req->promoted = false;
      return read(ctx, lane, lock, req);
    }
    if (req->done()) {
      return std::move(req->results);
    }
    if (ctx.done()) {
      req->abandoned = true;
      return failAll(n, ctx.err());
    }
    if (!sub && ctx.canEnd()) {
      lock.unlock();
      sub = ctx.onDone([&lane, r = req.get()] {
        std::lock_guard inner(lane.mu);
        r->cv.notify_all();
      });
      lock.lock();
      continue;
    }
    req->cv.wait(lock);
  }
}

Pipeline::Results Pipeline::read(const core::Context& ctx, Lane& lane,
                                 std::unique_lock<std::mutex>& lock, const RequestPtr& mine) {
  assert(lane.busy);  // a reader's lane is in pipeline mode
  PipelinedConnection& conn = *lane.busy;
  // Callers to wake, woken once the lock is released so that they need not wait for it.
  std::vector<RequestPtr> wake;
  auto wake_unlocked = [&] {
    for (const RequestPtr& r : wake) {
      r->cv.notify_all();
    }
    wake.clear();
  };
  PipelineSink sink = [&](core::Result<QueryResult> res) {
    Request& front = *lane.inflight.front();
    front.results.push_back(std::move(res));
    if (!front.done()) {
      return;
    }
    RequestPtr r = std::move(lane.inflight.front());
    lane.inflight.pop_front();
    --lane.load;
    if (!r->abandoned) {
      wake.push_back(std::move(r));
    }
  };
  for (;;) {
    if (mine->done() || ctx.done()) {
      bool left = !mine->done();
      mine->abandoned = left;
      if (RequestPtr next = leaveReaderLocked(lane)) {
        wake.push_back(std::move(next));
      }
      lock.unlock();
      wake_unlocked();
      if (left) {
        return failAll(mine->expected, ctx.err());
      }
      return std::move(mine->results);
    }
    if (auto w = conn.prepareWait(); w) {
      lock.unlock();
      wake_unlocked();
      auto woke = conn.wait(ctx, *w);
      lock.lock();
      if (!woke) {
        // Waiting itself failed (not expected of poll): the lane gives up its connection.
        conn.abandon();
        failInflightLocked(lane, woke.error());
        continue;
      }
    }
    // Also after a failed flush: the connection is lost and every statement gets the error
    // through sink, which is all a failure here means to the callers.
    [[maybe_unused]] auto taken = conn.take(sink);
  }
}

Pipeline::RequestPtr Pipeline::leaveReaderLocked(Lane& lane) {
  for (const RequestPtr& r : lane.inflight) {
    if (!r->abandoned) {
      r->promoted = true;
      return r;  // the role passes on
    }
  }
  lane.reading = false;
  lane.idle_since = clock_.now();
  assert(lane.busy);  // until now, a reader's lane
  if (lane.inflight.empty()) {
    // An idle lane leaves pipeline mode, so that it is checked and reads what the server
    // says meanwhile (a session ended, for one) like any idle connection.
    lane.idle = std::make_unique<Connection>(std::move(*lane.busy).leave());
    lane.busy.reset();
    if (lane.idle->broken() || closed_ || source_.wanted()) {
      dropConnLocked(lane);
    }
  } else if (lane.busy->lost()) {
    failInflightLocked(lane, core::Error(core::ErrorKind::kUnavailable, "connection lost"));
    dropConnLocked(lane);
  } else {
    // Every caller still in flight has left, and no one would read their results: a lane
    // in that state is chosen by no one while it is not shared and is not idle to give
    // back, so it would keep its connection for good. Whether the reader got its own
    // results or its context ended, the statements left may hang: the connection goes as
    // an ordinary one would.
    lane.busy->abandon();
    failInflightLocked(lane, core::Error(core::ErrorKind::kCancelled, "abandoned"));
    dropConnLocked(lane);
  }
  checkLocked(lane);
  return nullptr;
}

void Pipeline::dropConnLocked(Lane& lane, Lane::Status next) {
  lane.status = next;
  std::unique_ptr<Connection> conn = std::move(lane.idle);
  if (lane.busy) {
    conn = std::make_unique<Connection>(std::move(*lane.busy).leave());
    lane.busy.reset();
  }
  if (conn) {
    source_.put(Borrowed{std::move(conn), lane.created});
  }
}

Pipeline::Results Pipeline::execAlone(const core::Context& ctx, const std::string& sql,
                                      std::span<const std::span<const ParamRef>> params) {
  auto b = source_.take(ctx);
  if (!b) {
    return failAll(params.size(), b.error());
  }
  Results out;
  out.reserve(params.size());
  for (std::span<const ParamRef> p : params) {
    out.push_back(b->conn->execPrepared(ctx, sql, p));
  }
  source_.put(std::move(*b));
  return out;
}

void Pipeline::failInflightLocked(Lane& lane, const core::Error& err) {
  for (RequestPtr& r : lane.inflight) {
    while (!r->done()) {
      r->results.emplace_back(std::unexpected(err));
    }
    if (!r->abandoned) {
      r->cv.notify_all();
    }
  }
  lane.load -= lane.inflight.size();
  lane.inflight.clear();
}

}  // namespace pg
