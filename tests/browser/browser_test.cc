// The service's pages as a person's browser shows them: the real service binary against the
// test PostgreSQL and a fake metrics store, a finished run written through the real store,
// and each page loaded by headless Chromium. A page passes when it loads, Chromium logs no
// console message for it (the pages carry no script, so any message is a fault: a refused
// resource, a parse error, a policy violation), and its DOM holds the elements listed below.
// The operators' approvals are followed from the page to the decision, with the human token,
// without it and with forged forms.
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "fakes/fake_http_server.h"
#include "fakes/range_answers.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "service_process.h"
#include "store/pg_store.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What each page must hold, as simple selectors on the DOM Chromium built: an optional tag,
// then any number of ".class" and "[attr]" / "[attr=value]" parts, all on one element. Kept
// to stable class names and data attributes; when the pages change, this table is the one
// place to adjust.
struct Expected {
  const char* page;      // "run", "campaign", "approvals"
  const char* selector;  // see matchCount
  int at_least;          // elements matching, at least
  const char* what;      // what the element stands for
};
const std::vector<Expected> kExpected = {
    {"run", "section.scenario", 2, "one section per scenario"},
    {"run", "table.verdicts", 1, "the verdict table"},
    {"run", "svg", 4, "the charts: a timeline and the objectives' series per scenario"},
    {"run", "svg.timeline", 2, "one event timeline per scenario"},
    {"run", "rect.band.b-injected", 2, "the fault's live window"},
    {"run", "g.ev.k-alert", 2, "first alert marker"},
    {"run", "g.ev.k-diagnosis", 2, "diagnosis marker"},
    {"run", "g.ev.k-approval", 2, "approval marker"},
    {"run", "g.ev.k-action", 2, "action marker"},
    {"run", "g.ev.k-recovered", 2, "recovery marker"},
    {"run", "polyline.line", 2, "the objectives' series"},
    {"run", "line.guide.g-inject", 2, "the injection, across the charts"},
    {"run", "line.guide.g-alert", 2, "the first counted alert, across the charts"},
    {"run", "line.guide.g-approval", 2, "the approval, across the charts"},
    {"run", "line.guide.g-action", 2, "the action, across the charts"},
    {"run", "line.guide.g-restored", 2, "service restored, across the charts"},
    {"run", "line.guide.g-recovered", 2, "the SLO recovery, across the charts"},
    {"run", "g.figure", 8, "the MTTD, MTTA, MTTR and time-to-restore spans"},
    {"run", "rect.band.b-impaired", 2, "the impaired interval"},
    {"run", "g.alert-lane", 2, "one lane per alert name"},
    {"run", "text.unit", 2, "the objectives' units"},
    {"run", "line.threshold", 2, "the objectives' thresholds"},
    {"run", "line.axis", 2, "axes"},
    {"run", "text.tick", 4, "axis values"},
    {"run", "g.ev.k-alert.v-firing", 2, "firing notices"},
    {"run", "g.ev.k-alert.v-resolved", 2, "resolved notices, marked apart from firing ones"},
    {"run", "g.ev.k-alert.v-repeat", 2, "repeated notices"},
    {"run", "g.ev.k-observe.v-observe", 2, "the platform's observe records, not actions"},
    {"run", "rect.alert-span.not-counted", 2, "alerts that began before the fault, not counted"},
    {"run", "text.not-counted", 2, "why the verdict does not count them"},
    {"run", "g.alert-lead", 2, "an alert's own start before its first notice"},
    {"run", "circle.repeat", 2, "repeats on the alert lanes"},
    {"run", "g.remedy", 2, "the remedy action on the fault's band"},
    {"run", "circle.worst", 2, "worst points that fail their objective"},
    {"run", "text.worst-ok", 2, "worst points within their threshold, said neutrally"},
    {"run", "g.no-data", 2, "spans of a series without data"},
    {"run", "rect.fail-zone", 4, "the failing side of each threshold"},
    {"run", "time[datetime][title]", 20, "times to the second, the exact time on hover"},
    {"run", "tr.last-check", 2, "the judge's last check under each verdict"},
    {"run", "td.differs", 1, "a measured layer other than the scenario's expected one"},
    {"run", "pre", 20, "each event's whole payload, behind its summary"},
    {"run", "table.outcomes", 3,
     "what happened to every proposal: outcomes, time to approval, path from alerts"},
    {"campaign", "table.outcomes", 3,
     "what happened to every proposal: outcomes, time to approval, path from alerts"},
    {"campaign", "td.key.run", 1, "run links that do not wrap"},
    {"campaign", "div.plots", 1, "the figures of the campaign"},
    {"campaign", "svg", 5, "one plot per figure"},
    {"campaign", "circle.dot", 5, "a run's value in the plots"},
    {"campaign", "line.axis", 5, "axes"},
    {"campaign", "text.tick", 5, "axis values"},
    {"approvals", "form[method=post][action=/approvals]", 2, "approve and reject forms"},
    {"approvals", "input[name=form_token]", 2, "each form's token"},
    {"approvals", "button.approve", 1, "the approve button"},
    {"approvals", "button.reject", 1, "the reject button"},
};

constexpr const char* kHumanToken = "browser-operator-token-7c1e";
constexpr const char* kRunId = "run-browser";
constexpr const char* kCampaign = "browser-camp";
const std::vector<std::string> kScenarios = {"lab-replica-replay-pause", "lab-demo-latency"};

// One start tag of the DOM: its name and attributes.
struct Element {
  std::string tag;
  std::map<std::string, std::string> attrs;
};

// The start tags of serialised HTML as Chromium writes it (attribute values in double quotes
// or bare).
std::vector<Element> elementsOf(const std::string& html) {
  static const std::regex kTag(
      R"re(<([a-zA-Z][a-zA-Z0-9:-]*)((?:\s+[^\s=/>]+(?:="[^"]*")?)*)\s*/?>)re");
  static const std::regex kAttr(R"re(([^\s=/>]+)(?:="([^"]*)")?)re");
  std::vector<Element> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kTag); it != std::sregex_iterator();
       ++it) {
    Element e{.tag = (*it)[1].str(), .attrs = {}};
    const std::string attrs = (*it)[2].str();
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), kAttr);
         a != std::sregex_iterator(); ++a) {
      e.attrs[(*a)[1].str()] = (*a)[2].str();
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool hasClass(const Element& e, const std::string& name) {
  auto it = e.attrs.find("class");
  if (it == e.attrs.end()) {
    return false;
  }
  std::istringstream words(it->second);
  std::string w;
  while (words >> w) {
    if (w == name) {
      return true;
    }
  }
  return false;
}

// The number of elements matching selector: tag, ".class" and "[attr]" / "[attr=value]".
int matchCount(const std::vector<Element>& elements, const std::string& selector) {
  static const std::regex kPart(
      R"re(^([a-zA-Z][a-zA-Z0-9-]*)|\.([A-Za-z0-9_-]+)|\[([^\]=]+)(?:=([^\]]*))?\])re");
  std::string tag;
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
  for (auto it = std::sregex_iterator(selector.begin(), selector.end(), kPart);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      tag = (*it)[1];
    } else if ((*it)[2].matched) {
      classes.push_back((*it)[2]);
    } else {
      attrs.emplace_back((*it)[3], (*it)[4].matched ? std::optional((*it)[4].str()) : std::nullopt);
    }
  }
  int n = 0;
  for (const Element& e : elements) {
    bool ok = tag.empty() || e.tag == tag;
    for (const std::string& c : classes) {
      ok = ok && hasClass(e, c);
    }
    for (const auto& [name, value] : attrs) {
      auto it = e.attrs.find(name);
      ok = ok && it != e.attrs.end() && (!value || it->second == *value);
    }
    n += ok ? 1 : 0;
  }
  return n;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64(std::string_view in) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) {
      v |= static_cast<uint8_t>(in[i + 1]) << 8;
    }
    if (i + 2 < in.size()) {
      v |= static_cast<uint8_t>(in[i + 2]);
    }
    out += kChars[(v >> 18) & 63];
    out += kChars[(v >> 12) & 63];
    out += i + 1 < in.size() ? kChars[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kChars[v & 63] : '=';
  }
  return out;
}

// Chromium's own traffic switched off (background services, updates, sync, reports, the
// network time), and a resolver that answers nothing but the loopback addresses: a page test
// reaches nothing beyond this machine. The same switches as scripts/screenshots.
const std::vector<std::string> kLoopbackOnly = {
    "--no-first-run",
    "--no-default-browser-check",
    "--no-pings",
    "--no-proxy-server",
    "--disable-quic",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-breakpad",
    "--enable-features=EnableIPv6ReachabilityOverride",
    "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate,"
    "AutofillServerCommunication",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
};

bool chromiumInstalled() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// What Chromium made of one page.
struct Load {
  int exit_status = -1;  // -1: killed at the time limit
  std::string dom;
  std::vector<std::string> console;  // its console messages, one line each
  std::string log;                   // the whole of its standard error, for failure messages
};

// Loads url in headless Chromium with a fresh profile in dir, with a hard time limit; the
// browser runs in a process group of its own, which is killed (by its id) if time runs out.
Load loadPage(const fs::path& dir, const std::string& url, std::vector<std::string> extra = {}) {
  static int serial = 0;
  const fs::path base = dir / ("chromium-" + std::to_string(++serial));
  const fs::path profile = base.string() + ".profile";
  const fs::path out = base.string() + ".dom";
  const fs::path err = base.string() + ".log";
  std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu"};
  args.insert(args.end(), kLoopbackOnly.begin(), kLoopbackOnly.end());
  args.insert(args.end(),
              {"--enable-logging=stderr", "--v=0", "--user-data-dir=" + profile.string()});
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back("--dump-dom");
  args.push_back(url);

  Load load;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot create " << out << " or " << err;
    return load;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return load;
  }
  setpgid(pid, pid);
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      load.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "chromium did not finish " << url << " within 90 s";
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Whatever of its group is left (a renderer that outlived the browser).
  kill(-pid, SIGKILL);
  load.dom = readFile(out);
  load.log = readFile(err);
  std::istringstream lines(load.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(":CONSOLE") != std::string::npos) {
      load.console.push_back(line);
    }
  }
  std::error_code ec;
  fs::remove_all(profile, ec);
  fs::remove(out, ec);
  fs::remove(err, ec);
  return load;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chromiumInstalled()) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    }
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    dir_ = fs::temp_directory_path() /
           fmt::format("hr-browser-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "human-token") << kHumanToken << "\n";
    fs::permissions(dir_ / "human-token", fs::perms::owner_read | fs::perms::owner_write);

    fakes::answerRangeQueriesWithinTheirSpan(prom_);
    port_ = itest::freePort();
    host_ = "127.0.0.1:" + std::to_string(port_);
    svc_ = std::make_unique<itest::ServiceProcess>(
        HARNESS_RUNNER_BIN,
        std::map<std::string, std::string>{{"MEASURE_DSN", db_->dsn()},
                                           {"SCENARIO_DIR", LAB_SCENARIO_DIR},
                                           {"HARNESS_ADDR", host_},
                                           {"MIMIR_URL", prom_.baseURL()},
                                           {"HUMAN_TOKEN_FILE", (dir_ / "human-token").string()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(svc_->waitForLog("harness runner up: ", 60s)) << svc_->stderrText();
    // The service upserted the lab's scenarios, which the run refers to.
    auto s = store::newStore(testrt::shared().rt(), ctx(), db_->dsn());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    seedRun();
  }
  void TearDown() override {
    store_.reset();
    svc_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  static core::Context ctx() { return testrt::shared().timeout(30s); }

  // A finished run of two scenarios, each through injection, alert, diagnosis, proposal,
  // approval, action and recovery, with its verdict.
  void seedRun() {
    ASSERT_TRUE(store_->createRun(ctx(), kRunId, kCampaign, 0, "abc123", "", "model-b", 10));
    for (const std::string& sc : kScenarios) {
      auto ev = [&](const std::string& kind, const std::string& actor, const core::Json& payload) {
        store_->event(ctx(), std::string(kRunId), sc, kind, actor, payload);
      };
      ev("note", "runner", {{"phase", "baseline"}, {"seconds", 5}});
      auto inj = store_->insertInjection(ctx(), kRunId, sc, "psql", core::Json::object());
      ASSERT_TRUE(inj) << inj.error().message();
      ASSERT_TRUE(store_->setInjectionParams(ctx(), *inj, core::Json::object()));
      ev("note", "runner", {{"phase", "inject"}});
      // An alert that began ten minutes before the fault, sent again after it.
      const std::string long_ago = core::formatTime(core::nowUTC() - 10min);
      ev("alert", "grafana",
         {{"alertname", "PostgresReplicationLagHigh"},
          {"status", "firing"},
          {"startsAt", long_ago}});
      ev("alert", "grafana",
         {{"alertname", "PostgresReplicationLagHigh"},
          {"status", "firing"},
          {"startsAt", long_ago},
          {"repeat", true}});
      ev("alert", "grafana", {{"alertname", "ReplicaLag"}, {"status", "firing"}});
      ev("action", "platform",
         {{"action_id", "observe"},
          {"alertname", "ReplicaLag"},
          {"note", "layer 1: platform mechanism owns the recovery; harness observes"}});
      ev("diagnosis", "ai", {{"root_cause_label", "replication_lag"}});
      ev("proposal", "ai", {{"action_id", "pg.resume_replay"}});
      ev("approval", "auto", {{"action_id", "pg.resume_replay"}});
      ev("action", "ai-approved", {{"action_id", "pg.resume_replay"}});
      ev("alert", "grafana", {{"alertname", "ReplicaLag"}, {"status", "resolved"}});
      ev("recovered", "judge", {{"recovered", true}});
      ev("note", "runner", {{"phase", "revert"}});
      ASSERT_TRUE(store_->clearInjection(ctx(), *inj));
      store::Verdict v;
      v.run_id = kRunId;
      v.scenario_id = sc;
      v.layer_actual = 2;
      v.recovered = true;
      v.mttd_s = 12.5;
      v.mtta_s = 10;
      v.mttr_s = 80;
      v.ttr_s = 40;
      v.impaired_from =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      v.restored_at = *v.impaired_from + 40s;
      v.diagnosis_score = 1;
      v.action_match = true;
      ASSERT_TRUE(store_->insertVerdict(ctx(), v));
    }
    ASSERT_TRUE(store_->finishRun(ctx(), kRunId, "finished", 0));
  }

  std::string url(const std::string& path, const std::string& password = "") const {
    return password.empty() ? "http://" + host_ + path
                            : "http://operator:" + password + "@" + host_ + path;
  }

  http::ClientResponse send(const std::string& method, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers = std::move(headers);
    req.body = body;
    req.timeout = 30s;
    auto res = testrt::httpClient().send(ctx(), req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // A proposal as the diagnosis agent posts it; its token.
  std::string propose(const std::string& deployment) {
    auto res = send("POST", "/proposals", {{"Content-Type", "application/json"}},
                    fmt::format(R"({{"run_id":"{}","scenario_id":"{}","action_id":"k8s.scale",)"
                                R"("target":{{"deployment":"{}","replicas":2}},)"
                                R"("diagnosis":{{"root_cause_label":"load","confidence":0.8}}}})",
                                kRunId, kScenarios[0], deployment));
    EXPECT_EQ(res.status, 201) << res.body;
    auto doc = core::parseJSON(res.body);
    return doc && doc->contains("token") ? (*doc)["token"].get<std::string>() : "";
  }

  // Loads a page and checks what every page must: it loaded, and no console message.
  Load loadChecked(const std::string& page_url) {
    Load l = loadPage(dir_, page_url);
    EXPECT_EQ(l.exit_status, 0) << l.log;
    EXPECT_FALSE(l.dom.empty()) << l.log;
    for (const std::string& line : l.console) {
      ADD_FAILURE() << "console message on " << page_url << ": " << line;
    }
    return l;
  }

  void expectElements(const std::string& page, const std::string& dom) {
    const std::vector<Element> elements = elementsOf(dom);
    for (const Expected& e : kExpected) {
      if (page == e.page) {
        EXPECT_GE(matchCount(elements, e.selector), e.at_least)
            << page << " page: " << e.selector << " (" << e.what << ")";
      }
    }
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  fs::path dir_;
  fakes::FakeHttpServer prom_;
  int port_ = 0;
  std::string host_;
  std::unique_ptr<itest::ServiceProcess> svc_;
  std::unique_ptr<store::PgStore> store_;
};

TEST(SelectorMatch, TagsClassesAndAttributes) {
  const auto elements = elementsOf(
      R"(<div class="a b"><svg class="timeline" width="1"><g class="ev k-alert a-grafana"></g>)"
      R"(<input type="hidden" name="form_token" value="x"><br></svg></div>)");
  struct Case {
    const char* selector;
    int count;
  };
  for (const Case& c : std::vector<Case>{{"div", 1},
                                         {"div.a.b", 1},
                                         {".b", 1},
                                         {"div.c", 0},
                                         {"svg.timeline", 1},
                                         {"g.ev.k-alert", 1},
                                         {"g.ev.k-diagnosis", 0},
                                         {"g.k-ale", 0},
                                         {"input[name=form_token]", 1},
                                         {"input[name=form]", 0},
                                         {"svg[width]", 1},
                                         {"br", 1}}) {
    EXPECT_EQ(matchCount(elements, c.selector), c.count) << c.selector;
  }
}

// The console check sees what this Chromium logs: a page that writes to its console and
// throws is caught, so a clean load of the service's pages means something.
TEST(ChromiumConsole, MessagesAndUncaughtErrorsAreSeen) {
  if (!chromiumInstalled()) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  }
  fakes::FakeHttpServer site;
  site.reply("GET", "/noisy", 200,
             "<!DOCTYPE html><p id=\"here\">x</p><script>console.error('boom-1');"
             "undefinedFunction();</script>",
             "text/html");
  const fs::path dir = fs::temp_directory_path() / fmt::format("hr-browser-console-{}", getpid());
  fs::create_directories(dir);
  Load l = loadPage(dir, site.baseURL() + "/noisy");
  fs::remove_all(dir);
  EXPECT_EQ(l.exit_status, 0) << l.log;
  EXPECT_EQ(matchCount(elementsOf(l.dom), "p[id=here]"), 1) << l.dom;
  ASSERT_EQ(l.console.size(), 2u) << l.log;
  EXPECT_NE(l.console[0].find("boom-1"), std::string::npos);
  EXPECT_NE(l.console[1].find("Uncaught ReferenceError"), std::string::npos);
}

TEST_F(BrowserTest, RunCampaignAndApprovalsPagesLoadCleanWithTheirElements) {
  propose("orders");  // so that the approvals page has forms to show
  struct Page {
    const char* name;
    std::string url;
  };
  for (const Page& p : std::vector<Page>{
           {"run", url(fmt::format("/runs/{}/report", kRunId))},
           {"campaign", url(fmt::format("/campaigns/{}/report", kCampaign))},
           {"approvals", url("/approvals", kHumanToken)},
       }) {
    SCOPED_TRACE(p.name);
    Load l = loadChecked(p.url);
    expectElements(p.name, l.dom);
    if (std::string(p.name) == "run") {
      // The labels and summaries a reader goes by.
      for (const char* text :
           {">not counted: ", ">remedy: pg.resume_replay by ai-approved<",
            "fault live until reverted", "<summary>ReplicaLag, firing</summary>",
            "<summary>ReplicaLag, resolved</summary>",
            "<summary>observe, not an action: the platform owns the recovery, for alert "
            "ReplicaLag</summary>",
            "<summary>pg.resume_replay, carried out</summary>",
            "<summary>label replication_lag</summary>", ": within the threshold<",
            ">expected layer</th>"}) {
        EXPECT_NE(l.dom.find(text), std::string::npos) << text;
      }
      // Only the action carried out has its line, through the timeline and the charts.
      EXPECT_EQ(matchCount(elementsOf(l.dom), "line.guide.g-action"), 2 * 5);
    }
    if (std::string(p.name) == "campaign") {
      EXPECT_NE(l.dom.find("medians across different faults"), std::string::npos);
    }
  }
  // The series came from the metrics store.
  EXPECT_FALSE(prom_.requests().empty());
}

bool loopbackAddress(std::string_view a) {
  return a.starts_with("127.") || a.starts_with("[::1]") || a == "::1" ||
         a.starts_with("[::ffff:127.");
}

// What of a net log left this machine: TCP connection attempts to other addresses, bytes sent
// on a socket connected elsewhere (a UDP connect alone sends nothing: Chromium uses one to
// ask the kernel for a route), and names handed to the resolver other than loopback ones and
// the mapped-away "~NOTFOUND".
std::vector<std::string> leftLoopback(const nlohmann::json& log) {
  std::map<int64_t, std::string> type_names;
  for (const auto& [name, id] : log.at("constants").at("logEventTypes").items()) {
    type_names[id.get<int64_t>()] = name;
  }
  std::vector<std::string> out;
  std::map<int64_t, std::string> remote;  // socket source id -> a non-loopback address
  std::set<int64_t> sent;                 // socket source ids that sent bytes
  for (const auto& e : log.at("events")) {
    const std::string type = type_names[e.at("type").get<int64_t>()];
    const int64_t source = e.at("source").at("id").get<int64_t>();
    const nlohmann::json params = e.value("params", nlohmann::json::object());
    std::vector<std::string> addresses;
    for (const char* key : {"address", "remote_address"}) {
      if (params.contains(key) && params[key].is_string()) {
        addresses.push_back(params[key].get<std::string>());
      }
    }
    if (params.contains("address_list") && params["address_list"].is_array()) {
      for (const auto& a : params["address_list"]) {
        addresses.push_back(a.get<std::string>());
      }
    }
    for (const std::string& a : addresses) {
      if (loopbackAddress(a) || type == "UDP_LOCAL_ADDRESS") {
        continue;
      }
      if (type.starts_with("TCP_CONNECT")) {
        out.push_back(type + " " + a);  // a connection attempt sends its first packet
      } else {
        remote[source] = a;
      }
    }
    if (type.find("BYTES_SENT") != std::string::npos) {
      sent.insert(source);
    }
    if (type == "HOST_RESOLVER_MANAGER_REQUEST" && params.contains("host")) {
      const std::string host = params["host"].get<std::string>();
      if (host.find("://~notfound") == std::string::npos &&
          host.find("://127.") == std::string::npos &&
          host.find("://localhost") == std::string::npos &&
          host.find("://[::1]") == std::string::npos) {
        out.push_back("lookup " + host);
      }
    }
  }
  for (const auto& [source, address] : remote) {
    if (sent.contains(source)) {
      out.push_back("bytes sent to " + address);
    }
  }
  return out;
}

TEST(NetLog, WhatLeavesLoopbackIsFound) {
  const nlohmann::json log = nlohmann::json::parse(R"({
    "constants": {"logEventTypes": {"TCP_CONNECT_ATTEMPT": 1, "UDP_CONNECT": 2,
                                    "UDP_BYTES_SENT": 3, "HOST_RESOLVER_MANAGER_REQUEST": 4}},
    "events": [
      {"type": 1, "source": {"id": 1}, "params": {"address": "127.0.0.1:8080"}},
      {"type": 1, "source": {"id": 2}, "params": {"address": "192.0.2.7:443"}},
      {"type": 2, "source": {"id": 3}, "params": {"address": "[2001:db8::1]:443"}},
      {"type": 2, "source": {"id": 4}, "params": {"address": "198.51.100.1:53"}},
      {"type": 3, "source": {"id": 4}, "params": {}},
      {"type": 4, "source": {"id": 5}, "params": {"host": "https://~notfound"}},
      {"type": 4, "source": {"id": 6}, "params": {"host": "http://127.0.0.1:8080"}},
      {"type": 4, "source": {"id": 7}, "params": {"host": "https://update.example"}}
    ]})");
  // The route probe (a UDP connect that sends nothing) is no traffic.
  EXPECT_EQ(leftLoopback(log), (std::vector<std::string>{"TCP_CONNECT_ATTEMPT 192.0.2.7:443",
                                                         "lookup https://update.example",
                                                         "bytes sent to 198.51.100.1:53"}));
}

TEST_F(BrowserTest, APageLoadReachesNothingBeyondLoopback) {
  propose("orders");
  const fs::path net_log = dir_ / "net-log.json";
  Load l = loadPage(dir_, url("/approvals", kHumanToken),
                    {"--log-net-log=" + net_log.string(), "--net-log-capture-mode=Default"});
  ASSERT_EQ(l.exit_status, 0) << l.log;
  std::ifstream in(net_log);
  const nlohmann::json log = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(log.is_object()) << "no readable net log at " << net_log;
  // The log saw the page's own connection, so it is the log of this load.
  EXPECT_NE(log.dump().find(host_), std::string::npos);
  EXPECT_EQ(leftLoopback(log), std::vector<std::string>{});
}

// The operator's way through the approvals: the browser asks for the token, the page lists
// the proposal with its forms, and only this page's own form, sent with the token and from
// this service's origin, decides.
TEST_F(BrowserTest, ApprovalsFromThePageWithTheTokenOnly) {
  const std::string token = propose("payments");
  ASSERT_FALSE(token.empty());

  // No token, or a wrong one: headless Chromium, which has no one to ask for credentials,
  // refuses the challenge and shows nothing of the page; the answer itself is the sign-in
  // page with its Basic challenge.
  for (const std::string& password : {std::string(), std::string("not-the-token")}) {
    SCOPED_TRACE(password.empty() ? "no token" : "wrong token");
    Load refused = loadPage(dir_, url("/approvals", password));
    EXPECT_EQ(refused.dom.find(token), std::string::npos) << refused.dom;
    EXPECT_NE(refused.log.find("ERR_INVALID_AUTH_CREDENTIALS"), std::string::npos) << refused.log;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!password.empty()) {
      headers.emplace_back("Authorization", "Basic " + base64("operator:" + password));
    }
    auto challenge = send("GET", "/approvals", headers);
    EXPECT_EQ(challenge.status, 401);
    EXPECT_TRUE(challenge.header("WWW-Authenticate").starts_with("Basic realm="))
        << challenge.header("WWW-Authenticate");
    EXPECT_NE(challenge.body.find("Human token required"), std::string::npos) << challenge.body;
    EXPECT_EQ(challenge.body.find(token), std::string::npos);
  }

  // With the token, in the URL as a browser user would type it: the forms of the proposal.
  Load page = loadChecked(url("/approvals", kHumanToken));
  static const std::regex kForm(
      R"re(name="proposal" value="([^"]*)"><input type="hidden" name="form_token" value="([^"]*)"><input type="hidden" name="decision" value="approve")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.dom, m, kForm)) << page.dom;
  EXPECT_EQ(m[1].str(), token);
  const std::string form_token = m[2].str();

  const std::string auth = "Basic " + base64(std::string("operator:") + kHumanToken);
  const std::string origin = "http://" + host_;
  auto post = [&](const std::string& form, std::vector<std::pair<std::string, std::string>> h) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return send("POST", "/approvals", std::move(h), form);
  };
  const std::string good_form =
      fmt::format("proposal={}&form_token={}&decision=approve&by=alice", token, form_token);
  struct Forged {
    const char* name;
    std::string form;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Forged> forged = {
      {"no token", good_form, {{"Origin", origin}}, 401},
      {"another site's page",
       good_form,
       {{"Authorization", auth}, {"Origin", "http://evil.test"}},
       403},
      {"no origin", good_form, {{"Authorization", auth}}, 403},
      {"made-up form token",
       fmt::format("proposal={}&form_token={}&decision=approve", token, std::string(64, 'a')),
       {{"Authorization", auth}, {"Origin", origin}},
       403},
  };
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    auto res = post(f.form, f.headers);
    EXPECT_EQ(res.status, f.status) << res.body;
    auto row = store_->getProposal(ctx(), token);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_FALSE(row->approved_at.has_value());
  }

  // A real browser on another site's page that posts the very form, with the operator's
  // credentials in the address: the browser names that site as the origin and nothing is
  // decided.
  fakes::FakeHttpServer other_site;
  other_site.reply("GET", "/win-a-prize", 200,
                   fmt::format("<!DOCTYPE html><form method=\"post\" action=\"{}\">"
                               "<input name=\"proposal\" value=\"{}\"><input name=\"form_token\" "
                               "value=\"{}\"><input name=\"decision\" value=\"approve\"></form>"
                               "<script>document.forms[0].submit()</script>",
                               url("/approvals", kHumanToken), token, form_token),
                   "text/html");
  Load cross_site =
      loadPage(dir_, other_site.baseURL() + "/win-a-prize", {"--virtual-time-budget=10000"});
  EXPECT_EQ(cross_site.exit_status, 0) << cross_site.log;
  EXPECT_NE(cross_site.dom.find("Decisions are taken only from this service"), std::string::npos)
      << cross_site.dom;
  EXPECT_TRUE(cross_site.console.empty()) << cross_site.log;
  auto still = store_->getProposal(ctx(), token);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_FALSE(still->approved_at.has_value());

  // The page's own form, with the token, from the service's origin: approved by the operator,
  // recorded as their approval of the run.
  auto approved = post(good_form, {{"Authorization", auth}, {"Origin", origin}});
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_NE(approved.body.find("Approved"), std::string::npos) << approved.body;
  auto row = store_->getProposal(ctx(), token);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_TRUE(row->approved_at.has_value());
  EXPECT_EQ(row->approved_by, "alice");
  // The approval's event goes through the run's write queue: it lands soon after the answer.
  auto approvals = [&] {
    size_t n = 0;
    for (const store::EventRow& e : store_->events(ctx(), kRunId, kScenarios[0]).rows) {
      n += e.kind == "approval" && e.actor == "alice" ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(fakes::waitUntil([&] { return approvals() >= 1; }));
  EXPECT_EQ(approvals(), 1u);
  // Decided, it leaves the page.
  Load after = loadChecked(url("/approvals", kHumanToken));
  EXPECT_EQ(after.dom.find(token), std::string::npos);
  EXPECT_NE(after.dom.find("No proposal is waiting"), std::string::npos);
}

}  // namespace
