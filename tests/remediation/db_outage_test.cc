// The measurement database going away: lookups answer 503 instead of pretending the
// proposal or token is unknown, and an auto-approval that falls due meanwhile is tried again
// until the database is back. Against a PostgreSQL cluster of the test's own that it stops
// and starts.
#include "fakes/wait.h"
#include "remediation/remediation_fixture.h"
#include "support/scratch_cluster.h"
#include "support/test_runtime.h"

#include <cstdio>
#include <functional>

namespace remediation {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Standard error into a temporary file for the life of the object, readable meanwhile.
class StderrCapture {
 public:
  StderrCapture() : tmp_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(tmp_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(tmp_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(::fileno(tmp_), buf, sizeof buf, at)) > 0; at += n) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::FILE* tmp_;
  int saved_;
};

class DbOutageTest : public RemediationFixture {
 protected:
  void SetUp() override {
    RemediationFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    auto cluster = testdb::ScratchCluster::create();
    ASSERT_TRUE(cluster) << cluster.error().message();
    pg_ = std::move(*cluster);
    rem_.reset();
    durable_.reset();
    openStore(pg_->dsn());
    settings_.auto_retry_first = seconds(1);
    settings_.auto_retry_max = seconds(2);
    start();
  }

  void TearDown() override {
    RemediationFixture::TearDown();
    pg_.reset();
  }

  // Read once the server answers again (the pool's idle connections died with it).
  bool proposalIs(const std::string& token,
                  const std::function<bool(const store::ProposalRow&)>& f) {
    auto r = store_->getProposal(testrt::background(), token);
    return r && f(*r);
  }
  size_t actions(const std::string& run_id) {
    auto list = durable_->events(testrt::background(), run_id, "");
    return list.ok() ? count(list.rows, "action") : 0;
  }

  std::unique_ptr<testdb::ScratchCluster> pg_;
};

TEST_F(DbOutageTest, LookupsAnswer503AndAutoApprovalWaitsForTheDatabase) {
  const std::string held = propose(R"({"action_id":"k8s.scale","run_id":"run-1",)"
                                   R"("target":{"deployment":"orders","replicas":2}})");
  const core::Duration delay = std::chrono::minutes(1);
  setRun("run-1", "Net-Delay", delay);
  const std::string automatic =
      propose(R"({"action_id":"k8s.scale","target":{"deployment":"orders","replicas":3}})");
  const std::string suffix = automatic.substr(automatic.size() - 6);
  ASSERT_EQ(rem_->pendingAutoApprovals(), 1u);

  StderrCapture log;
  ASSERT_TRUE(pg_->stop());
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    const char* bearer;
  };
  const Case kCases[] = {
      {"GET", "/proposals/" + held, "", ""},
      {"POST", "/proposals/" + held + "/approve", "", kHumanToken},
      {"POST", "/proposals/" + held + "/reject", "", kHumanToken},
      {"POST", "/actions/execute", R"({"action_id":"k8s.scale","token":")" + held + R"("})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + (" " + c.path));
    HttpReply r = call(c.method, c.path, c.body, c.bearer);
    EXPECT_EQ(r.status, 503) << r.body.dump();
    EXPECT_TRUE(
        r.body["error"].get<std::string>().starts_with("measurement database unavailable: "))
        << r.body.dump();
  }

  // The auto-approval falls due during the outage and is tried again (each attempt moves
  // the clock past the longest wait between attempts).
  clock_.advance(delay);
  ASSERT_TRUE(fakes::waitUntil([&] {
    clock_.advance(settings_.auto_retry_max);
    return log.text().find("auto-approval of proposal ..." + suffix) != std::string::npos;
  }));
  ASSERT_TRUE(pg_->start());
  ASSERT_TRUE(fakes::waitUntil(
      [&] {
        clock_.advance(settings_.auto_retry_max);
        return actions("run-1") == 1;
      },
      seconds(60)));
  EXPECT_EQ(cluster_.scaled, (std::vector<std::string>{"demo/orders=3"}));
  EXPECT_EQ(rem_->pendingAutoApprovals(), 0u);
  EXPECT_TRUE(fakes::waitUntil([&] {
    return proposalIs(automatic, [](const auto& p) { return p.approved_by == "auto"; });
  }));
  EXPECT_TRUE(fakes::waitUntil([&] {
    return proposalIs(held, [](const auto& p) { return !p.approved_at && !p.rejected_at; });
  }));
}

}  // namespace
}  // namespace remediation
