// A connection in pipeline mode: statements sent without waiting for the results of those
// before them, results read as they arrive. Made from an ordinary Connection, which it
// takes over for as long as it is in pipeline mode and gives back on leave().
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "pg/connection.h"
#include "pg/result.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace pg {

// One statement of a pipeline. Text and parameters are read while send() runs and not after.
struct PipelinedStatement {
  const std::string* sql = nullptr;
  std::span<const ParamRef> params;
};

// Called once for each statement of a pipeline, in the order they were sent, with its result.
using PipelineSink = std::function<void(core::Result<QueryResult>)>;

// Many threads may share one: every call needs a lock of the callers', except wait(), which
// the one thread reading the results makes without it, and wake(). Move-only. Destroying it
// without leave() closes the connection.
class PipelinedConnection {
 public:
  // Puts conn into pipeline mode. When libpq refuses, the connection counts as lost: send()
  // fails and leave() gives it back broken.
  explicit PipelinedConnection(Connection conn);
  PipelinedConnection(PipelinedConnection&& other) noexcept;
  PipelinedConnection& operator=(PipelinedConnection&& other) noexcept;
  PipelinedConnection(const PipelinedConnection&) = delete;
  PipelinedConnection& operator=(const PipelinedConnection&) = delete;
  ~PipelinedConnection();

  // Leaves pipeline mode and gives the connection back. With results outstanding (or when
  // libpq refuses to leave) it comes back closed, and broken() says so.
  [[nodiscard]] Connection leave() &&;

  // Sends each statement (prepared once per connection, as Connection::execPrepared does)
  // followed by a Sync, so that each runs as a transaction of its own and the failure of
  // one aborts no other. Parameters holding a NUL byte are refused before anything is sent.
  // Does not wait: what the socket does not take now goes out while waiting for results. An
  // error of the connection means it broke: the statements of this call failed (any of them
  // may have run) and those sent before get the error at the next take().
  [[nodiscard]] core::Status send(std::span<const PipelinedStatement> stmts);

  // Without waiting: reads what the server has sent and hands each statement whose result
  // is complete that result through sink, in the order sent. When the connection broke,
  // every statement still without a result gets the error through sink, the connection is
  // closed, and the error is returned.
  [[nodiscard]] core::Status take(const PipelineSink& sink);

  // Statements sent whose results have not all been taken.
  bool outstanding() const { return !pipe_.empty(); }

  // What wait() waits on: flushes what it can of the statements sent.
  struct Wait {
    int sock = -1;
    bool want_write = false;  // output is waiting for room in the socket
  };
  [[nodiscard]] core::Result<Wait> prepareWait();

  // Without the callers' lock: waits until the socket has something to read (or room to
  // write, with want_write), wake() was called, or ctx ended (false). Any of these may also
  // return early; the caller looks again under its lock.
  [[nodiscard]] core::Result<bool> wait(const core::Context& ctx, Wait w);
  // Makes a wait() in progress (or the next one) return.
  void wake();

  // Gives up the statements in flight, whose results will never be read: the server is
  // asked to cancel them and the connection is closed.
  void abandon();

  // True once the connection broke or was closed (statements in flight are no fault).
  bool lost() const;

 private:
  // What the pipeline still owes, in the order the server answers: a prepare, a statement
  // (each ending with a null result) and the Sync after each (a PGRES_PIPELINE_SYNC result).
  struct Step {
    enum class Kind : uint8_t { kPrepare, kStatement, kSync };
    Kind kind;
    std::string name;  // the prepared statement's name; empty for an unprepared statement
  };
  // Reads the results libpq holds so far; stops when it would have to wait.
  core::Status takeResults(const PipelineSink& sink);
  // The connection broke with steps outstanding: each statement among them gets err.
  core::Error fail(core::Error err, const PipelineSink& sink);
  // Forgets every step outstanding and what was read of them.
  void reset();

  std::unique_ptr<Connection::Impl> impl_;
  std::deque<Step> pipe_;
  std::optional<QueryResult> last_;  // of the prepare or statement being read
  std::optional<core::Error> err_;
  // A statement's result, handed over once the Sync after it (which commits it) is answered.
  std::optional<core::Result<QueryResult>> done_;
  // Prepares of this pipeline that failed: the statements sent under their names fail with
  // the prepare's error rather than "prepared statement ... does not exist".
  std::unordered_map<std::string, core::Error> failed_prepares_;
};

}  // namespace pg
