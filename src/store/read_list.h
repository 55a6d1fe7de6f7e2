// readList: the rows of a list query read into records, for the stores over a connection pool.
#pragma once

#include "core/context.h"
#include "pg/pool.h"
#include "store/store.h"

#include <string>
#include <utility>
#include <vector>

namespace store {

// Reads the rows of a list query into records. A row that cannot be read ends the list
// with no rows and that error; an error of the statement itself after some rows keeps the
// rows read so far.
template <class T, class ReadRow>
List<T> readList(pg::Pool& pool, const core::Context& ctx, const std::string& sql,
                 const std::vector<pg::Param>& params, ReadRow read_row) {
  List<T> out;
  bool row_failed = false;
  auto st = pool.stream(ctx, sql, params, [&](const pg::Row& row) -> core::Status {
    auto rec = read_row(row);
    if (!rec) {
      row_failed = true;
      return std::unexpected(std::move(rec).error());
    }
    out.rows.push_back(std::move(*rec));
    return {};
  });
  if (!st) {
    if (row_failed) {
      out.rows.clear();
    }
    out.err = std::move(st).error();
  }
  return out;
}

}  // namespace store
