// A pool of PostgreSQL connections built from a connection URL, shared by every task of the
// process; statements borrow a connection for their own duration.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "pg/connection.h"
#include "pg/pool_config.h"
#include "pg/result.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pg {

// Thread-safe. Connections are opened on demand up to max_conns; an acquire that finds
// none free waits until one is released or its Context ends. A connection that broke (the
// server went away, a statement was cancelled) is dropped on release and a new one is
// opened when needed; idle connections are checked without a round trip before they are
// handed out, so a server restart costs no failed statement once the server is back.
// Every session runs with TimeZone UTC.
class Pool {
 public:
  class Lease;

  // Parses the URL (postgres:// or postgresql://, or a "key=value" string) and its pool
  // settings; opens no connection. Errors: libpq's message for a malformed URL, or
  // "cannot parse pool_...: ..." (kInvalidArgument).
  // The runtime's clock times connections' lifetimes and idle times, its timer service runs
  // the health checks, and its task pool sends cancel requests; it must outlive the pool.
  [[nodiscard]] static core::Result<std::unique_ptr<Pool>> create(const core::Runtime& rt,
                                                                  const std::string& url);

  // Closes the idle connections; those in use close when they are released.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller's exclusive use until the Lease is destroyed. Errors:
  // ctx.err() when ctx ends while waiting or connecting, the connection error, or
  // "closed pool" after close().
  [[nodiscard]] core::Result<Lease> acquire(const core::Context& ctx);

  // One statement on a pooled connection, prepared once per connection (see
  // Connection::execPrepared).
  [[nodiscard]] core::Result<QueryResult> exec(const core::Context& ctx, const std::string& sql,
                                               const ParamList& params = {});
  // Like exec, for the small writes that many tasks make at once: the statement is sent on a
  // connection shared with other callers' statements (see pg/pipeline.h), still as a
  // transaction of its own whose result (or error) is the caller's alone. A caller whose
  // context ends gets ctx.err() at once; a statement already sent may still take effect.
  [[nodiscard]] core::Result<QueryResult> execPipelined(const core::Context& ctx,
                                                        const std::string& sql,
                                                        const ParamList& params = {});
  // execPipelined of the statement once for each parameter list, all sent together (one
  // round trip for the lot) and run in this order, each still its own transaction: one
  // result for each, in the same order.
  [[nodiscard]] std::vector<core::Result<QueryResult>> execPipelinedBatch(
      const core::Context& ctx, const std::string& sql,
      std::span<const std::span<const ParamRef>> params);
  // Rows handed to sink as they arrive (see Connection::stream).
  [[nodiscard]] core::Status stream(const core::Context& ctx, const std::string& sql,
                                    const ParamList& params, const RowSink& sink);
  // A multi-statement text through the simple query protocol (see Connection::execSimple).
  [[nodiscard]] core::Status execSimple(const core::Context& ctx, const std::string& sql);
  // Acquires a connection and checks it with a round trip.
  [[nodiscard]] core::Status ping(const core::Context& ctx);

  // Closes the idle connections at once and every other one when it is released; later
  // acquires fail. Idempotent.
  void close();

  struct Stats {
    int total = 0;  // open connections and those being opened
    int idle = 0;
    int waiting = 0;  // callers waiting for a connection
    // Callers' statements (a batch counts once) sent on the shared connections of
    // execPipelined whose results are not all in.
    int pipelined = 0;
  };
  Stats stats() const;
  const PoolConfig& config() const;

  struct State;

 private:
  explicit Pool(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A borrowed connection; returns it to the pool (or drops it, if broken) when destroyed.
class Pool::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  Lease(std::shared_ptr<State> state, std::unique_ptr<Connection> conn, core::SteadyTime created);
  void release();

  std::shared_ptr<State> state_;
  std::unique_ptr<Connection> conn_;
  core::SteadyTime created_;
};

}  // namespace pg
