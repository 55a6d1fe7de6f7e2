// The command-line client against the real service process and the test database: a run
// followed to its end (events once, the judge's check, the verdict table, the exit code),
// an aborted run, proposals and their approval, the exports, and the metrics of an active run
// through promtool. The client's output goes to a file: no terminal, plain lines only.
#include "http/client.h"

#include "core/context.h"
#include "core/json.h"
#include "fakes/prometheus_fake.h"
#include "fakes/wait.h"
#include "service_process.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Outcome of one client process, filled by client(). The code stays -1 when the process did not
// end within its limit, a value no test here expects, so a hung client cannot pass an exit-code
// check.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test works with real processes: SetUp starts one service on a free port, and client()
// starts a new client process for each command against it. send() reaches the same service
// directly over HTTP, to set up or check state without the client in between.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The process id and test name keep the directories of parallel test processes apart.
    dir_ = fs::temp_directory_path() /
           ("hr-client-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "scenarios");
    // Injects nothing: the run goes through every phase against the fake metrics store.
    std::ofstream(dir_ / "scenarios" / "quiet.yaml")
        << "id: quiet\npath: x\nasset: y\nexpected_layer: 1\nground_truth_label: z\n"
           "ground_truth_action: k8s.rollback\ndescription: injects nothing\n";
    // The two tokens differ, so a test can present a readable token of the wrong kind. Each
    // temporary stream closes at the end of its statement, so the files are complete before the
    // service starts.
    std::ofstream(dir_ / "runs-token") << "runs-secret\n";
    std::ofstream(dir_ / "human-token") << "human-secret\n";
    port_ = itest::freePort();
    auto env = itest::serviceEnv(db_->dsn(), (dir_ / "scenarios").string(), port_);
    env.insert({{"MIMIR_URL", prom_.url()},
                {"RUNS_TOKEN_FILE", (dir_ / "runs-token").string()},
                {"HUMAN_TOKEN_FILE", (dir_ / "human-token").string()}});
    svc_ = std::make_unique<itest::ServiceProcess>(HARNESS_RUNNER_BIN, env);
    // Without this wait the first request could reach a port nobody listens on yet. A failure here
    // is fatal and skips the test body.
    ASSERT_TRUE(svc_->waitForLog("harness runner up: ", 60s)) << svc_->stderrText();
  }
  void TearDown() override {
    // The process goes first, while the directory, database and metrics store it was pointed at
    // still exist.
    svc_.reset();
    // The path is empty when SetUp stopped before naming the directory, as when no database could
    // be created; GoogleTest calls TearDown even then.
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs the client with args to its end (within limit), with the service's token settings.
  Ran client(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s,
             std::map<std::string, std::string> env = {}) {
    // emplace keeps a value the caller passed in env, so these are only defaults: the check
    // against an unreachable service passes its own HARNESS_URL, and that one wins.
    env.emplace("HARNESS_URL", url());
    env.emplace("RUNS_TOKEN_FILE", (dir_ / "runs-token").string());
    env.emplace("HUMAN_TOKEN_FILE", (dir_ / "human-token").string());
    // In an AddressSanitizer build, a leak report at exit would replace the client's own exit
    // code, which is what the tests check.
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    itest::ServiceProcess p(HARNESS_CLIENT_BIN, env, args);
    Ran r;
    // The output is read only after this wait, so the texts hold everything the client printed.
    auto code = p.waitExit(limit);
    EXPECT_TRUE(code) << "the client did not end in time";
    r.code = code.value_or(-1);
    r.out = p.stdoutText();
    r.err = p.stderrText();
    return r;
  }

  http::ClientResponse send(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = url() + path;
    req.body = body;
    req.headers = headers;
    req.timeout = 10s;
    // An HTTP error status still arrives as a response, which lets tests check 401 and 404. Only a
    // failed exchange trips the expectation, and the caller then gets a default response.
    auto res = testrt::httpClient().send(testrt::background(), req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // A file that cannot be opened gives an empty string, so the caller's content checks fail on it.
  std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  fs::path dir_;
  campaign::PrometheusFake prom_;
  int port_ = 0;
  std::unique_ptr<itest::ServiceProcess> svc_;
};

// The 150 s limit leaves the client 30 s beyond the 120 s observation timeout, for startup and the
// closing output.
TEST_F(ClientTest, RunFollowedToItsEndPrintsPlainLinesAndExitsZero) {
  // The first check (at 30 s) finds every objective met but may not declare recovery before
  // 40 s; the second one does. Meanwhile the judge's check is readable in the active run.
  Ran r =
      client({"run", "--campaign", "ci", "--scenarios", "quiet", "--model", "m1", "--baseline-s",
              "0", "--min-observe-s", "40", "--observe-timeout-s", "120", "--follow"},
             150s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Plain lines only: no terminal control sequences, no carriage returns.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\033["), std::string::npos) << r.out;
  // In the last string the newline pins the row to a line start, and the padding follows the
  // header: "quiet" plus five spaces fills the ten columns of "scenario" and its gap, "yes" plus
  // eight the eleven of "recovered" and its gap.
  for (const char* want : {"phase baseline", "phase inject",
                           "T+30s judge: 4 of 4 objectives hold; alerts firing: "
                           "none; recovered, declared from T+40s",
                           " recovered  ", "probe ok alerts ok", ": finished\n",
                           "scenario  recovered  layer", "\nquiet     yes        1"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // Each event once.
  EXPECT_EQ(r.out.find("phase baseline"), r.out.rfind("phase baseline")) << r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Counts UTF-8 characters, not bytes, by skipping continuation bytes. For "é", bytes C3 A9, C3
    // & C0 is C0 and counts, while A9 & C0 is 80 and does not, giving 1.
    const auto chars = std::ranges::count_if(
        line, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    EXPECT_LE(chars, 120) << line;
  }

  // The campaign's exports through the client, and the run's JUnit report.
  const std::string csv = (dir_ / "v.csv").string();
  Ran e = client({"export", "ci", "--format", "csv", "-o", csv});
  ASSERT_EQ(e.code, 0) << e.err;
  const std::string text = read(csv);
  EXPECT_TRUE(text.starts_with("run_id,campaign,model,run_started_at,")) << text;
  EXPECT_NE(text.find(",mttd_s,mtta_s,mttr_s,ttr_s,"), std::string::npos) << text;
  EXPECT_NE(text.find(",ci,m1,"), std::string::npos) << text;
  EXPECT_NE(text.find(",quiet,recovered,true,1,,,"), std::string::npos)
      << "no alert and no proposal: MTTD and MTTA empty, not 0\n"
      << text;
  // The whole output is parsed as one JSON document, which works for JSON Lines only because the
  // campaign has a single row: one run with one scenario.
  Ran j = client({"--json", "export", "ci", "--format", "jsonl", "-o", "-"});
  ASSERT_EQ(j.code, 0) << j.err;
  auto row = core::parseJSON(j.out);
  ASSERT_TRUE(row) << j.out;
  EXPECT_TRUE((*row)["mttd_s"].is_null());
  EXPECT_TRUE((*row)["mttr_s"].is_number());

  auto runs = core::parseJSON(send("GET", "/runs").body);
  ASSERT_TRUE(runs);
  const std::string run_id = (*runs)["runs"][0]["run_id"].get<std::string>();
  http::ClientResponse junit = send("GET", "/runs/" + run_id + "/junit.xml");
  EXPECT_EQ(junit.status, 200);
  EXPECT_EQ(junit.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_NE(junit.body.find("<testcase classname=\"ci\" name=\"quiet\""), std::string::npos)
      << junit.body;
  EXPECT_EQ(send("GET", "/runs/run-none/junit.xml").status, 404);
  EXPECT_NE(send("GET", "/campaigns/ci/report").body.find("href=\"verdicts.csv\""),
            std::string::npos);
}

TEST_F(ClientTest, AbortedRunExitsTwoAndItsMetricPassesPromtool) {
  // The 600 s baseline keeps the run active for the checks up to the abort. Without --follow the
  // client returns once the run is started, hence exit code 0 here and 2 only after the abort.
  Ran started = client({"--json", "run", "--campaign", "long \"one\"", "--scenarios", "quiet",
                        "--baseline-s", "600", "--shadow"});
  ASSERT_EQ(started.code, 0) << started.err;
  auto answer = core::parseJSON(started.out);
  ASSERT_TRUE(answer) << started.out;
  const std::string id = (*answer)["run_id"].get<std::string>();
  EXPECT_EQ((*answer)["shadow"], true) << started.out;

  // While it runs, /metrics names it, in a form promtool accepts.
  http::ClientResponse metrics = send("GET", "/metrics");
  // The quotes in the campaign name must arrive backslash-escaped, as the Prometheus text format
  // requires: long "one" becomes long \"one\" in the sample. The model label is empty because the
  // run was started without --model.
  const std::string sample =
      "harness_run_active{campaign=\"long \\\"one\\\"\",model=\"\",run_id=\"" + id + "\"} 1\n";
  EXPECT_NE(metrics.body.find(sample), std::string::npos) << metrics.body;
  const fs::path file = dir_ / "metrics.txt";
  std::ofstream(file) << metrics.body;
  FILE* p = popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reading to the end before pclose keeps promtool from blocking on a full pipe, and gives the
  // failure message its complaints.
  while (size_t n = fread(buf, 1, sizeof buf, p)) {
    out.append(buf, n);
  }
  EXPECT_EQ(pclose(p), 0) << out;

  Ran status = client({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("active: " + id), std::string::npos) << status.out;

  // Without the experimenter's token the service refuses; an unreadable token file is a usage
  // error. The token never appears on the command line.
  EXPECT_EQ(client({"--token-file", (dir_ / "human-token").string(), "abort", id}).code, 1);
  EXPECT_EQ(client({"--token-file", (dir_ / "missing").string(), "abort", id}).code, 3);
  Ran aborted = client({"abort", id});
  EXPECT_EQ(aborted.code, 0) << aborted.err;
  // follow returns once the run has ended, so the status and metrics checks below see its final
  // state instead of racing the abort.
  Ran followed = client({"follow", id}, 60s);
  EXPECT_EQ(followed.code, 2) << followed.out << followed.err;
  EXPECT_NE(followed.out.find(": aborted\n"), std::string::npos) << followed.out;
  Ran one = client({"status", id});
  EXPECT_EQ(one.code, 2);
  EXPECT_NE(one.out.find("(campaign long \"one\", shadow): aborted"), std::string::npos) << one.out;
  // The brace limits the search to samples, since HELP and TYPE lines carry the bare metric name.
  EXPECT_EQ(send("GET", "/metrics").body.find("harness_run_active{"), std::string::npos);

  EXPECT_EQ(client({"status", "--bogus"}).code, 3);
  EXPECT_EQ(client({"status"}, 30s, {{"HARNESS_URL", "http://127.0.0.1:1"}}).code, 3);
}

TEST_F(ClientTest, ProposalsAreListedAndApprovedWithTheHumanToken) {
  http::ClientResponse made = send("POST", "/proposals", R"({"action_id": "db.replay_resume"})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = core::parseJSON(made.body).value()["token"].get<std::string>();

  EXPECT_EQ(send("GET", "/proposals").status, 401) << "the list holds one-time tokens";
  Ran listed = client({"proposals"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find(token + "  db.replay_resume"), std::string::npos) << listed.out;

  Ran approved = client({"approve", token, "--by", "alice"});
  EXPECT_EQ(approved.code, 0) << approved.err;
  // Read back from the service itself, so the check does not rest on what the client reported.
  auto state = core::parseJSON(send("GET", "/proposals/" + token).body);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["approved_by"], "alice");
  // A decided proposal takes no second decision, even of the other kind: the 409 reaches the
  // client's error output.
  Ran again = client({"reject", token, "--reason", "late"});
  EXPECT_EQ(again.code, 1) << "no longer pending: the service refuses";
  EXPECT_NE(again.err.find("409"), std::string::npos) << again.err;
}

}  // namespace
