#include "effectors/psql_exec.h"

#include "core/env.h"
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

// Types whose values are character strings. Between two neighbouring values a blank is
// written only when neither is one of these, so that text columns join as they are.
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

// The text of one non-NULL value as a row line shows it.
std::string_view valueText(const pg::Row& row, int col) {
  std::string_view t = row.text(col);
  if (row.columnType(col) == kBoolOid) {
    return t == "t" ? "true" : "false";
  }
  return t;
}

void appendRow(std::string& out, const pg::Row& row) {
  for (int c = 0; c < row.columns(); ++c) {
    if (c > 0 && !isTextType(row.columnType(c - 1)) && !isTextType(row.columnType(c))) {
      out.push_back(' ');
    }
    if (row.isNull(c)) {
      out += "<nil>";
    } else {
      out += valueText(row, c);
    }
  }
  out.push_back('\n');
}

}  // namespace

QueryOutput psqlExec(const core::Context& ctx, const StepSettings& settings, ComputeOps& compute,
                     const std::string& host, const std::string& database, const std::string& sql) {
  std::string addr = host;
  if (!isIPLiteral(host)) {
    auto inst = compute.resolveInstance(ctx, host);
    if (!inst) {
      return {"", std::unexpected(inst.error())};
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

  auto conn = pg::Connection::open(ctx, params);
  if (!conn) {
    return {"", std::unexpected(conn.error())};
  }
  // Row by row, so that the rows read before a failure (a division by zero in the fifth row,
  // a cancelled statement) are kept with the error.
  QueryOutput out;
  out.status = conn->streamUnprepared(ctx, sql, [&out](const pg::Row& row) -> core::Status {
    appendRow(out.output, row);
    return {};
  });
  return out;
}

}  // namespace effectors
