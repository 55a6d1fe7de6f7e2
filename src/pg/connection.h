// One PostgreSQL connection over libpq's asynchronous API: connecting, statements with text
// parameters, prepared-statement caching and multi-statement texts, all honouring a Context.
// Pipeline mode is a type of its own (pg/pipelined_connection.h).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pg/conn_string.h"
#include "pg/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pg {

// One positional parameter in text format; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// Text forms of the values statements take. Integers in decimal, doubles in the shortest
// text that reads back the same (NaN and infinities as float8 spells them), bools as
// "true"/"false", JSON as compact JSON text, timestamps as RFC 3339 in UTC.
Param toParam(const std::string& v);
Param toParam(std::string_view v);
Param toParam(const char* v);
Param toParam(int64_t v);
Param toParam(int32_t v);
Param toParam(double v);
Param toParam(bool v);
Param toParam(const core::Json& v);
Param toParam(core::Time v);
Param toParam(std::nullopt_t);
template <class T>
Param toParam(const std::optional<T>& v) {
  return v ? toParam(*v) : Param();
}

// params(a, b, c) builds the parameter list of a statement.
template <class... Args>
std::vector<Param> params(const Args&... args) {
  return std::vector<Param>{toParam(args)...};
}

// A parameter borrowed from the caller for the length of one synchronous call: text of size
// bytes followed by a NUL (as std::string::c_str() gives it), or SQL NULL when text is null.
// Spares a statement run on the caller's own strings from copying them into Params.
struct ParamRef {
  const char* text = nullptr;
  size_t size = 0;

  ParamRef() = default;
  ParamRef(std::nullopt_t) {}     // NOLINT(google-explicit-constructor)
  ParamRef(const std::string& s)  // NOLINT(google-explicit-constructor)
      : text(s.c_str()), size(s.size()) {}
  ParamRef(const std::optional<std::string>& s)  // NOLINT(google-explicit-constructor)
      : text(s ? s->c_str() : nullptr), size(s ? s->size() : 0) {}
  // Temporaries would be gone before the statement runs when a list of refs is kept.
  ParamRef(std::string&&) = delete;
  ParamRef(std::optional<std::string>&&) = delete;
};

// The parameters of one statement, borrowed for the length of one synchronous call: a list
// of Params (as params() builds it) or an array of refs to the caller's own strings, which
// spares copying them. Refs to the first 16 values are held inline.
class ParamList {
 public:
  ParamList() = default;
  ParamList(const std::vector<Param>& params);  // NOLINT(google-explicit-constructor)
  ParamList(std::span<const ParamRef> refs)     // NOLINT(google-explicit-constructor)
      : refs_(refs) {}
  template <size_t N>
  ParamList(const ParamRef (&refs)[N])  // NOLINT(google-explicit-constructor)
      : refs_(refs, N) {}
  ~ParamList() = default;
  ParamList(const ParamList&) = delete;
  ParamList& operator=(const ParamList&) = delete;

  std::span<const ParamRef> refs() const { return refs_; }

 private:
  static constexpr size_t kInline = 16;
  ParamRef inline_[kInline];
  std::vector<ParamRef> heap_;
  std::span<const ParamRef> refs_;
};

// Refuses text parameters holding a NUL byte, which would cut them short on the wire:
// "parameter $N contains a NUL byte" (kInvalidArgument).
[[nodiscard]] core::Status checkParams(std::span<const ParamRef> params);

// Called with each row of a streamed query; an error stops the reading (see stream()).
using RowSink = std::function<core::Status(const Row& row)>;

// A single connection. Move-only; the destructor closes it. Not thread-safe: one statement
// at a time. Errors:
//  - the Context ended (before or during the call): ctx.err() ("context canceled" or
//    "context deadline exceeded"), returned promptly. A statement in flight gets a cancel
//    request and the connection is closed, since its state on the wire is unknown.
//  - the server refused the statement: "<SEVERITY>: <message> (SQLSTATE <code>)", e.g.
//    `ERROR: duplicate key value violates unique constraint "runs_pkey" (SQLSTATE 23505)`;
//    kind kConflict for unique violations, kInternal otherwise.
//  - connecting failed or the connection broke: libpq's message, trimmed; kind kUnavailable.
class Connection {
 public:
  // Opens a connection from keyword/value parameters (not a URL; a "dbname" that looks like
  // a URL is taken as a database name). A connect_timeout of n seconds bounds the whole
  // connection set-up (at least 2 s, as libpq reads it); the Context bounds it too.
  // Sessions opened here keep the server's settings (time zone, date style).
  //
  // Used for one-off statements on other servers: open, exec(ctx, sql) without parameters
  // (the extended protocol, so a text holding several statements is refused by the server),
  // then read each value with Row::text / Row::isNull / Row::columnType.
  //
  // The runtime's clock bounds the set-up and its task pool sends cancel requests; it must
  // outlive the connection.
  //
  // answer_timeout: see setAnswerTimeout; it bounds the set-up too.
  [[nodiscard]] static core::Result<Connection> open(const core::Runtime& rt,
                                                     const core::Context& ctx,
                                                     const ConnParams& params,
                                                     core::Duration answer_timeout = {});

  // Bounds every wait for the server (connection set-up, sending, each part of an answer)
  // to d, whatever the caller's context allows, so that a server that stopped answering
  // without closing the connection costs a statement d, not forever: the statement is then
  // cancelled, the connection closed, and the error is "no answer from the database within
  // <d>" (kDeadlineExceeded). Zero (the default) sets no limit. A long answer that keeps
  // coming is not cut.
  void setAnswerTimeout(core::Duration d);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement through the extended protocol with text parameters ($1, $2, ...),
  // unprepared. Result rows are all read into memory.
  [[nodiscard]] core::Result<QueryResult> exec(const core::Context& ctx, std::string_view sql,
                                               const ParamList& params = {});

  // Like exec, through a statement prepared once per connection and cached by its text.
  // Meant for the fixed statements of a program; the cache holds at most 512 texts, beyond
  // which statements run unprepared.
  [[nodiscard]] core::Result<QueryResult> execPrepared(const core::Context& ctx,
                                                       const std::string& sql,
                                                       const ParamList& params);

  // Runs a (cached) prepared statement and hands its rows to sink one at a time, as they
  // arrive. When sink returns an error, the remaining rows are read and dropped and that
  // error is returned. When the server fails the statement after some rows, the rows
  // already handed over stay handed over and the server's error is returned.
  [[nodiscard]] core::Status stream(const core::Context& ctx, const std::string& sql,
                                    const ParamList& params, const RowSink& sink);

  // Like stream, unprepared and without parameters: for one-off statements (see exec).
  [[nodiscard]] core::Status streamUnprepared(const core::Context& ctx, std::string_view sql,
                                              const RowSink& sink);

  // Runs a text of one or more statements separated by semicolons, without parameters,
  // through the simple query protocol: the server runs it as one implicit transaction, so
  // either every statement takes effect or none does.
  [[nodiscard]] core::Status execSimple(const core::Context& ctx, std::string_view sql);

  // Checks the connection with an empty statement (one round trip).
  [[nodiscard]] core::Status ping(const core::Context& ctx);

  // True once the connection can no longer be used: it broke, was closed after a cancel,
  // or is left inside a transaction block.
  bool broken() const;
  // Without a round trip: reads whatever the server sent while the connection was idle and
  // reports whether the connection is still usable. A server that shut down or ended the
  // session while we were idle is seen here.
  bool aliveWhileIdle();

  // The backend's process id (for tests and diagnostics).
  int backendPid() const;

  class Impl;

 private:
  friend class PipelinedConnection;  // takes the connection over while in pipeline mode
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pg
