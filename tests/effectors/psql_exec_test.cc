// psqlExec against the test PostgreSQL server, over TLS as the role "harness".
#include "effectors/psql_exec.h"

#include "effectors/step_runner.h"
#include "fakes/fake_backends.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace effectors {
namespace {

// Runs SQL through psqlExec, and psql steps through StepRunner, against a real PostgreSQL server,
// and checks the exact output text, the error messages and whether the statement was sent. The
// fixture takes the server's host, port and password file from environment variables and skips its
// tests when no DSN is set. Tests vary one condition by changing the fixture's settings or its
// fake compute backend before the call that reads them. GoogleTest builds a new fixture for each
// test, so such a change does not reach the next one.
std::string envOr(const char* k, const char* d = "") {
  const char* v = std::getenv(k);
  return v != nullptr ? v : d;
}

class PsqlExecTest : public ::testing::Test {
 protected:
  // The DSN only decides whether the tests run; the connection is described by the separate host,
  // port and password variables. A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (envOr("HARNESS_TEST_PG_DSN").empty()) {
      GTEST_SKIP() << "HARNESS_TEST_PG_DSN is not set; scripts/test starts the test database";
    }
    host_ = envOr("HARNESS_TEST_PG_HOST", "127.0.0.2");
    settings_.db_password_file = envOr("HARNESS_TEST_DB_PASSWORD_FILE");
    // The default covers only an unset variable. One that is set but empty comes back as "", on
    // which std::stoi throws.
    settings_.psql_port = std::stoi(envOr("HARNESS_TEST_PG_PORT", "5432"));
  }

  // Reads settings_, compute_ and host_ at the time of the call, so a test must change them first.
  QueryOutput exec(const std::string& sql, const std::string& database = "harness",
                   const core::Context& ctx = testrt::background()) {
    return psqlExec(testrt::shared().rt(), ctx, settings_, compute_, host_, database, sql);
  }

  std::string host_;
  StepSettings settings_;
  FakeComputeOps compute_;
};

TEST_F(PsqlExecTest, RowsAsText) {
  struct Case {
    const char* sql;
    const char* output;
  };
  // A space separates two neighbouring columns only when neither is a text value. In the fourth
  // case 1 and NULL get a space, 'x' joins both its neighbours, and 2 and 3 get one again: "1
  // <nil>x2 3". The space in "p q7" is the padding of char(2), not a separator. A query without
  // rows gives no output, while a bare SELECT returns one row of no columns, hence its lone
  // newline.
  const Case kCases[] = {
      {"SELECT * FROM (VALUES (1, 2), (3, 4)) AS t(a, b)", "1 2\n3 4\n"},
      {"SELECT 'a'::text, 'b'::text", "ab\n"},
      {"SELECT NULL::int", "<nil>\n"},
      {"SELECT 1, NULL::int, 'x'::varchar, 2::bigint, 3", "1 <nil>x2 3\n"},
      // A NULL is no text value, whatever its column's type.
      {"SELECT NULL::text, 1", "<nil> 1\n"},
      {"SELECT 'a'::text, NULL::text, NULL::varchar, 'b'::text", "a<nil> <nil>b\n"},
      {"SELECT 'p'::char(2), 'q'::name, 7", "p q7\n"},
      {"SELECT true, false", "true false\n"},
      {"SELECT 'unknown literal', 5", "unknown literal5\n"},
      {"SELECT 1 WHERE false", ""},
      {"SELECT", "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    QueryOutput out = exec(c.sql);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.output, c.output);
  }
}

TEST_F(PsqlExecTest, StatementsWithoutRowsAndDefaultDatabase) {
  // An empty database name ends up in the server's "postgres" database.
  QueryOutput db = exec("SELECT current_database()", "");
  ASSERT_TRUE(db.status) << db.status.error().message();
  EXPECT_EQ(db.output, "postgres\n");

  QueryOutput user = exec("SELECT current_user, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(user.status) << user.status.error().message();
  // One row shows both the role and that this very session uses TLS; the name is text, so the
  // boolean follows it without a space.
  EXPECT_EQ(user.output, "harnesstrue\n");

  QueryOutput set = exec("SET application_name = 'x'");
  ASSERT_TRUE(set.status) << set.status.error().message();
  EXPECT_EQ(set.output, "");
}

TEST_F(PsqlExecTest, ErrorsAreReturnedUnchanged) {
  // The server rejects two statements sent as one prepared statement, so a step's SQL has to be a
  // single statement.
  QueryOutput multi = exec("SELECT 1; SELECT 2");
  ASSERT_FALSE(multi.status);
  EXPECT_NE(multi.status.error().message().find("cannot insert multiple commands"),
            std::string::npos)
      << multi.status.error().message();

  QueryOutput bad = exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.status);
  EXPECT_NE(bad.status.error().message().find("no_such_table"), std::string::npos);
  EXPECT_EQ(bad.output, "");

  // The rows read before the failure come back with it.
  QueryOutput partial = exec("SELECT 1/(3-g) FROM generate_series(1,5) g");
  ASSERT_FALSE(partial.status);
  EXPECT_EQ(partial.status.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  // Integer division gives 1/2 = 0 for g = 1 and 1/1 = 1 for g = 2; g = 3 divides by zero and ends
  // the query after two rows.
  EXPECT_EQ(partial.output, "0\n1\n");

  QueryOutput nodb = exec("SELECT 1", "no_such_database");
  ASSERT_FALSE(nodb.status);
  EXPECT_NE(nodb.status.error().message().find("no_such_database"), std::string::npos);
}

TEST_F(PsqlExecTest, HugeResultsAreReadButOnlyTheirHeadKept) {
  // 300 rows of 1 MB: kept whole, the text would take hundreds of MB of memory.
  const std::string head = std::string(2000, 'x') + "...(truncated)";
  QueryOutput big = exec("SELECT repeat('x', 1000000) FROM generate_series(1, 300)");
  ASSERT_TRUE(big.status) << big.status.error().message();
  // The cut falls inside the first row, so not even that row's newline is in the output.
  EXPECT_EQ(big.output, head);

  // The rows after the cut are still read: a failure in the last one is reported.
  QueryOutput late = exec("SELECT repeat('x', 1000000 / (300 - g)) FROM generate_series(1, 300) g");
  ASSERT_FALSE(late.status);
  EXPECT_EQ(late.status.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  // The first row has 1000000 / 299 = 3344 characters, already past the 2000 kept, so the head is
  // the same as above. Only g = 300 divides by zero.
  EXPECT_EQ(late.output, head);
}

// Sets an environment variable for the lifetime of the object and restores it after.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; a string literal
  // does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      // Copied before setenv, which may invalidate the text that getenv returned.
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An engaged optional holding "" means the variable was set but empty; it is set to empty
    // again, not removed.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(PsqlExecTest, InstanceWithoutAnInternalAddressIsRefused) {
  // With no address the client would fall back to its default server, here a real one.
  ScopedEnv pghost("PGHOST", host_);
  compute_.instance_ref = "pg-replica";
  compute_.instance_ip = "";
  QueryOutput out = psqlExec(testrt::shared().rt(), testrt::background(), settings_, compute_,
                             "pg-replica", "harness", "SELECT 42");
  // Had the client fallen back to PGHOST, the query could have succeeded with "42", so the failure
  // shows that the empty address was caught first.
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "instance pg-replica has no internal IP");
  EXPECT_EQ(out.output, "");
}

TEST_F(PsqlExecTest, PasswordFileErrorsAreWrapped) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "psql_exec_pw";
  std::filesystem::create_directories(dir);
  const std::string blank = (dir / "blank").string();
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // psqlExec reads it. White space alone counts as an empty password.
  std::ofstream(blank) << " \n\t\n";
  const std::string missing = (dir / "missing").string();

  settings_.db_password_file = missing;
  QueryOutput a = exec("SELECT 1");
  ASSERT_FALSE(a.status);
  EXPECT_EQ(a.status.error().message(),
            "db password: open " + missing + ": no such file or directory");

  settings_.db_password_file = blank;
  QueryOutput b = exec("SELECT 1");
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().message(), "db password: " + blank + ": empty");
  // The "db password: " prefix wraps the underlying error, which stays reachable as the cause.
  ASSERT_NE(b.status.error().cause(), nullptr);

  // A wrong password fails authentication, and its text never appears in the error.
  const std::string wrong = (dir / "wrong").string();
  std::ofstream(wrong) << "not-the-password-0123\n";
  settings_.db_password_file = wrong;
  QueryOutput c = exec("SELECT 1");
  // This holds only if the server asks this role for a password; under trust authentication the
  // query would succeed.
  ASSERT_FALSE(c.status);
  EXPECT_NE(c.status.error().message().find("password authentication failed"), std::string::npos)
      << c.status.error().message();
  EXPECT_EQ(c.status.error().message().find("not-the-password-0123"), std::string::npos);
}

TEST_F(PsqlExecTest, InstanceReferencesResolveToTheirAddress) {
  compute_.instance_ref = "pg-replica";
  compute_.instance_ip = host_;
  QueryOutput ok = psqlExec(testrt::shared().rt(), testrt::background(), settings_, compute_,
                            "pg-replica", "harness", "SELECT 42");
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.output, "42\n");
  EXPECT_TRUE(ok.sent);

  QueryOutput unknown = psqlExec(testrt::shared().rt(), testrt::background(), settings_, compute_,
                                 "legacy:9", "harness", "SELECT 42");
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().message(), "instance legacy:9 not found");
  // The lookup failed before the statement went out; sent lets a caller tell this from a failure
  // after sending.
  EXPECT_FALSE(unknown.sent);
  // Both references went to the compute backend, once each and in call order.
  EXPECT_EQ(compute_.resolved, (std::vector<std::string>{"pg-replica", "legacy:9"}));
}

TEST_F(PsqlExecTest, VerifiedTLSWithARootCertificate) {
  // The certificate has a variable of its own, so without it only this test is skipped.
  const std::string ca = envOr("HARNESS_TEST_PG_CA");
  if (ca.empty()) {
    GTEST_SKIP() << "HARNESS_TEST_PG_CA is not set";
  }
  settings_.db_ssl_root_cert = ca;
  QueryOutput ok = exec("SELECT 1");
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.output, "1\n");

  // A root that did not sign the server's certificate is refused.
  auto dir = std::filesystem::path(::testing::TempDir()) / "psql_exec_ca";
  std::filesystem::create_directories(dir);
  const std::string other = (dir / "other.crt").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=other -keyout " +
      (dir / "other.key").string() + " -out " + other + " >/dev/null 2>&1";
  // Without this check a failed openssl run would leave no certificate file, and the connection
  // could then fail for that reason instead of the wrong signer.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  settings_.db_ssl_root_cert = other;
  QueryOutput refused = exec("SELECT 1");
  ASSERT_FALSE(refused.status);
  EXPECT_NE(refused.status.error().message().find("certificate verify failed"), std::string::npos)
      << refused.status.error().message();
}

TEST_F(PsqlExecTest, CancellationEndsARunningStatement) {
  core::Context ctx = testrt::shared().timeout(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  QueryOutput out = exec("SELECT pg_sleep(10)", "harness", ctx);
  // The bound lies well above the 300 ms deadline and well below the 10 s sleep, so passing it
  // means the call did not wait for the statement to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(out.status);
  // The caller sees the context's error, not the server's message about a cancelled statement.
  EXPECT_EQ(out.status.error().message(), "context deadline exceeded");
}

TEST_F(PsqlExecTest, StepResultsOfPsqlSteps) {
  FakeCommandRunner ssh;
  FakeClusterOps cluster;
  StepRunner steps(testrt::shared().rt(), settings_, ssh, cluster, compute_);
  scenario::Scenario sc;
  sc.id = "db-lag";

  scenario::Step ok_step{
      .method = "psql", .host = host_, .database = "harness", .sql = "SELECT 1, 2"};
  StepOutcome ok = steps.runStep(testrt::background(), sc, ok_step, "run-x", std::nullopt);
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  // The whole JSON text is compared, so a successful step must also carry no "error" key. Inside
  // the raw string \n is two characters, as JSON escapes a newline.
  EXPECT_EQ(core::toJSON(ok.result),
            R"({"database":"harness","host":")" + host_ +
                R"(","method":"psql","output":"1 2\n","sql":"SELECT 1, 2"})");

  // Nothing listens on this loopback address: the connection fails, and the result still
  // has an (empty) output beside the error.
  scenario::Step down{.method = "psql", .host = "127.0.0.3", .sql = "SELECT 1"};
  StepOutcome failed = steps.runStep(testrt::background(), sc, down, "run-x", std::nullopt);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.result["output"], "");
  EXPECT_EQ(failed.result["error"], failed.status.error().message());
  // The step named no database, and the result reports it as given, empty, not as the default that
  // would be used.
  EXPECT_EQ(failed.result["database"], "");

  // Output beyond 2000 bytes is cut.
  scenario::Step big{
      .method = "psql", .host = host_, .database = "harness", .sql = "SELECT repeat('y', 2500)"};
  StepOutcome cut = steps.runStep(testrt::background(), sc, big, "run-x", std::nullopt);
  ASSERT_TRUE(cut.status) << cut.status.error().message();
  // The 2500 characters and their newline shrink to 2000 plus the 14 of the marker, which comes on
  // top of the limit.
  EXPECT_EQ(cut.result["output"], std::string(2000, 'y') + "...(truncated)");
}

}  // namespace
}  // namespace effectors
