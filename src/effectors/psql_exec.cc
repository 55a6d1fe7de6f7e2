#include "effectors/psql_exec.h"

#include "core/env.h"
#include "effectors/output_limit.h"
#include "pg/connection.h"
#include "pg/result.h"

#include <arpa/inet.h>

#include <string_view>

namespace effectors {
namespace {

// Whether text is an IPv4 or IPv6 address literal (without brackets or zone).
bool isIPLiteral(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Types whose values are character strings.
bool isTextType(pg::Oid oid) {
  switch (oid) {
    case 18:    // "char"
    case 19:    // name
    case 25:    // text
    case 705:   // unknown (an untyped literal)
    case 1042:  // bpchar
    case 1043:  // varchar
      return true;
    default:
      return false;
  }
}

constexpr pg::Oid kBoolOid = 16;

// Between two neighbouring values a blank is written only when neither is a text value, so
// that text values join as they are. A NULL is no text value, whatever its column's type.
bool isTextValue(const pg::Row& row, int col) {
  return !row.isNull(col) && isTextType(row.columnType(col));
}

// The text of one non-NULL value as a row line shows it.
std::string_view valueText(const pg::Row& row, int col) {
  std::string_view t = row.text(col);
  if (row.columnType(col) == kBoolOid) {
    return t == "t" ? "true" : "false";
  }
  return t;
}

void appendRow(OutputPrefix& out, const pg::Row& row) {
  for (int c = 0; c < row.columns(); ++c) {
    if (c > 0 && !isTextValue(row, c - 1) && !isTextValue(row, c)) {
      out.append(" ");
    }
    out.append(row.isNull(c) ? std::string_view("<nil>") : valueText(row, c));
  }
  out.append("\n");
}

}  // namespace

QueryOutput psqlExec(const core::Runtime& rt, const core::Context& ctx,
                     const StepSettings& settings, ComputeOps& compute, const std::string& host,
                     const std::string& database, const std::string& sql) {
  std::string addr = host;
  if (!isIPLiteral(host)) {
    auto inst = compute.resolveInstance(ctx, host);
    if (!inst) {
      return {"", std::unexpected(inst.error())};
    }
    // An empty address would mean libpq's default server (PGHOST, a local socket): some
    // other database than the one this instance stands for.
    if (inst->ip.empty()) {
      return {"", core::fail(core::ErrorKind::kUnavailable,
                             "instance " + inst->name + " has no internal IP")};
    }
    addr = inst->ip;
  }

  // Read at every call so that a rotated password takes effect at once; it goes only into
  // the connection parameters, never into a URL, a log line or an error text.
  auto password = core::readFileTrim(settings.db_password_file);
  if (!password) {
    return {"", std::unexpected(core::Error::wrap("db password", password.error()))};
  }

  pg::ConnParams params = {
      {"host", addr},
      {"port", std::to_string(settings.psql_port)},
      {"dbname", database.empty() ? "postgres" : database},
      {"user", "harness"},
      {"password", *password},
      {"connect_timeout", std::to_string(settings.psql_connect_timeout_s)},
  };
  if (settings.db_ssl_root_cert.empty()) {
    params.emplace_back("sslmode", "require");
  } else {
    params.emplace_back("sslmode", "verify-full");
    params.emplace_back("sslrootcert", settings.db_ssl_root_cert);
  }

  // From the connection attempt on, the statement may reach the server.
  auto conn = pg::Connection::open(rt, ctx, params);
  if (!conn) {
    return {"", std::unexpected(conn.error()), true};
  }
  // Row by row, so that the rows read before a failure (a division by zero in the fifth row,
  // a cancelled statement) are kept with the error. Every row is read, but only the head of
  // the text is kept: a query returning gigabytes costs no more memory than a short one.
  OutputPrefix text;
  core::Status status =
      conn->streamUnprepared(ctx, sql, [&text](const pg::Row& row) -> core::Status {
        appendRow(text, row);
        return {};
      });
  return {text.text(), std::move(status), true};
}

}  // namespace effectors
