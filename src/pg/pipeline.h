// Statements of many callers sent on a few shared connections of the pool (libpq's pipeline
// mode), for the small writes that many tasks make at once. Internal to the pool: callers
// use Pool::execPipelined.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "pg/connection.h"
#include "pg/pipelined_connection.h"
#include "pg/result.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pg {

// A connection borrowed from the pool and when it was opened.
struct Borrowed {
  std::unique_ptr<Connection> conn;
  core::SteadyTime created;
};

// Where the pipeline's connections come from and go back to.
struct ConnSource {
  std::function<core::Result<Borrowed>(const core::Context&)> take;
  std::function<void(Borrowed)> put;
  // Whether a connection taken at created has outlived its lifetime.
  std::function<bool(core::SteadyTime created)> expired;
  // Whether someone waits for a connection of the pool.
  std::function<bool()> wanted;
};

// Each of up to `width` shared connections ("lanes") stays in pipeline mode and carries
// the statements of whichever callers chose it: a caller sends its own statement, followed
// by a Sync (so each statement is its own transaction and one failure costs no other), on
// an idle lane, else the least busy one, and waits for its result. Lanes are shared only
// while more than `threshold` callers are at it: with fewer, a caller who finds no idle lane
// runs its statement on a connection of the pool of its own, since a round trip alone
// costs less than waiting on another caller's (sharing pays when callers outnumber the
// cores, and the server then runs fewer sessions for the same work).
//
// There is no thread of its own: on each lane one waiting caller at a time reads the
// results and hands them out, and passes that role to the next caller in line once its own
// result is in. The server thus always has the next statements of a busy lane at hand,
// while one caller alone costs what an ordinary round trip does.
//
// A lane keeps its connection while it is idle, unless the pool runs short: then idle lanes
// give theirs back. A caller whose context ends returns ctx.err() at once; its statement
// may still take effect, its result is dropped. When the reader leaves (its results are in,
// or its context ended) and only such statements are left on the lane, no caller is left to
// read them: the lane's connection is abandoned (cancel request, close), as an ordinary
// statement's would be.
//
// What holds of a lane whenever its lock is free (checked by checkLocked):
//  1. status is kOpen exactly when the lane holds a connection; kOpening while the one
//     caller that claimed a closed lane takes a connection for it; kClosed otherwise.
//  2. The connection is in pipeline mode (`busy`) exactly while a caller holds the reader
//     role, and an ordinary one (`idle`) otherwise: a lane with nobody reading has nothing
//     in flight, and is checked and given back like any idle connection.
//  3. Requests in flight are in the order they were sent, and results are handed to the
//     first of them only; a request leaves the queue once all of its results are in.
//  4. At most one caller holds the reader role: the one that found the lane without a
//     reader, or the one the leaving reader promoted (the first caller still waiting).
//  5. load counts the requests in flight plus the callers that chose the lane and have not
//     sent yet, so it is never below the number in flight; an idle lane has load 0 unless a
//     caller has just claimed it.
class Pipeline {
 public:
  // The runtime's clock tells how long a lane has been idle; it must outlive the pipeline.
  Pipeline(const core::Runtime& rt, ConnSource source, int width, int threshold);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  [[nodiscard]] core::Result<QueryResult> exec(const core::Context& ctx, const std::string& sql,
                                               const ParamList& params);
  // The statement once for each parameter list, sent together on one lane and in this order,
  // each still its own transaction: a result for each, in the same order.
  using Results = std::vector<core::Result<QueryResult>>;
  [[nodiscard]] Results execBatch(const core::Context& ctx, const std::string& sql,
                                  std::span<const std::span<const ParamRef>> params);

  // Gives back the connections of idle lanes; later statements fail with "closed pool".
  void close();

  // Gives back the connections of idle lanes (for a pool that ran short).
  void releaseIdle();

  // Callers' requests sent on the lanes whose results are not all in, those of callers who
  // left included.
  int inFlight();

 private:
  struct Request;
  struct Lane;
  using RequestPtr = std::shared_ptr<Request>;

  // The lane to send on, its load already counting this caller (see choose()); null when
  // the caller is to run its statement alone.
  struct Choice {
    Lane* lane;
    bool opens;  // the lane was closed: the caller takes a connection for it
  };
  Choice choose(bool shared);
  // exec and execBatch once the parameters are checked.
  Results run(const core::Context& ctx, const std::string& sql,
              std::span<const std::span<const ParamRef>> params);
  // Opens lane's connection (the caller marked it opening). Errors: the pool's.
  core::Status open(const core::Context& ctx, Lane& lane);
  Results execOnLane(const core::Context& ctx, Lane& lane, const std::string& sql,
                     std::span<const std::span<const ParamRef>> params);
  // The caller holds the lane's reader role: reads until its own results are in or ctx ends.
  Results read(const core::Context& ctx, Lane& lane, std::unique_lock<std::mutex>& lock,
               const RequestPtr& mine);
  // With the lane's lock held: the reader leaves. The role goes to the first caller still
  // waiting, which is returned for the caller to wake; without one, a lane that broke, or
  // that still holds statements of callers who have all left, loses its connection.
  RequestPtr leaveReaderLocked(Lane& lane);
  // With the lane's lock held: every statement in flight gets err.
  void failInflightLocked(Lane& lane, const core::Error& err);
  // With the lane's lock held: the lane's connection goes back to the pool and the lane
  // becomes closed (or opening, for the caller that is about to open it anew).
  enum class LaneStatus : uint8_t { kClosed, kOpening, kOpen };
  void dropConnLocked(Lane& lane, LaneStatus next = LaneStatus::kClosed);
  // With the lane's lock held: asserts what the header comment says holds of a lane.
  static void checkLocked(const Lane& lane);
  // Without a lane: the statements one after another on a connection of the pool of its own.
  Results execAlone(const core::Context& ctx, const std::string& sql,
                    std::span<const std::span<const ParamRef>> params);

  const core::Clock& clock_;
  const ConnSource source_;
  const int threshold_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<bool> closed_{false};
  std::atomic<int> callers_{0};  // in exec or execBatch
};

}  // namespace pg
