/*
 * Checks the metrics library from number formatting up to the complete text that a scraper reads.
 * Tests of that text fill a fresh Registry with shared metric objects and keep their own pointers,
 * so a change made after registration shows in the next expose call. The concurrency test works on
 * a counter family and a gauge directly, without a registry. The last test hands the text to
 * promtool, an independent judge of the format.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace metrics {
namespace {

TEST(FormatValue, LikePrometheusClients) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs sit on both sides of each switch in notation: 999999 stays plain while 1e6 becomes
  // 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. 1234567 shows that the exponent
  // form keeps all digits.
  const Case kCases[] = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // Comparing text also covers NaN, which as a number would not equal itself.
    EXPECT_EQ(formatValue(c.v), c.want);
  }
}

// The three metrics the service registers, with the help texts it promises.
struct ServiceMetrics {
  std::shared_ptr<CounterFamily> alerts = std::make_shared<CounterFamily>(
      "harness_alerts_received_total", "Grafana webhook alerts by name/status",
      std::vector<std::string>{"alertname", "status"});
  std::shared_ptr<CounterFamily> actions = std::make_shared<CounterFamily>(
      "harness_actions_total", "Executed catalogue actions by id/actor/result",
      std::vector<std::string>{"action_id", "actor", "result"});
  std::shared_ptr<Gauge> runs =
      std::make_shared<Gauge>("harness_runs_active", "1 while a run is executing");

  void registerIn(Registry& r) {
    // A failed ASSERT leaves only this helper; the calling test carries on. The order used here,
    // alerts before actions, differs from the sorted output the tests expect.
    ASSERT_TRUE(r.add(alerts));
    ASSERT_TRUE(r.add(actions));
    ASSERT_TRUE(r.add(runs));
  }
};

TEST(Registry, ExposesSortedEscapedText) {
  Registry r;
  ServiceMetrics m;
  m.registerIn(r);
  EXPECT_EQ(r.expose(),
            "# HELP harness_runs_active 1 while a run is executing\n"
            "# TYPE harness_runs_active gauge\n"
            "harness_runs_active 0\n")
      << "counter families without samples are left out; the gauge is always there";

  // Label values go by position, in the order the family declared its names: alertname, then
  // status.
  m.alerts->inc({"HighLatency", "firing"});
  m.alerts->inc({"HighLatency", "firing"});
  m.alerts->inc({"HighLatency", "resolved"});
  // This value has quotes, a backslash followed by the letter n, and then a real line break.
  // Escaping must keep the last two apart: the first comes out as two backslashes and n, the
  // second as one backslash and n.
  m.alerts->inc({"Disk \"full\"\\n\nnext", "firing"});
  m.actions->add({"k8s.rollout_restart", "human", "ok"}, 3);
  m.actions->inc({"db.replica_resync", "ai-approved", "error"});
  m.runs->set(1);
  EXPECT_EQ(m.alerts->value({"HighLatency", "firing"}), 2);
  // Asking for an unknown label set gives 0 and adds no sample: the text expected below has no
  // line for it.
  EXPECT_EQ(m.alerts->value({"Unknown", "firing"}), 0);

  EXPECT_EQ(
      r.expose(),
      "# HELP harness_actions_total Executed catalogue actions by id/actor/result\n"
      "# TYPE harness_actions_total counter\n"
      "harness_actions_total{action_id=\"db.replica_resync\",actor=\"ai-approved\",result="
      "\"error\"} 1\n"
      "harness_actions_total{action_id=\"k8s.rollout_restart\",actor=\"human\",result=\"ok\"} 3\n"
      "# HELP harness_alerts_received_total Grafana webhook alerts by name/status\n"
      "# TYPE harness_alerts_received_total counter\n"
      "harness_alerts_received_total{alertname=\"Disk "
      "\\\"full\\\"\\\\n\\nnext\",status=\"firing\"} 1\n"
      "harness_alerts_received_total{alertname=\"HighLatency\",status=\"firing\"} 2\n"
      "harness_alerts_received_total{alertname=\"HighLatency\",status=\"resolved\"} 1\n"
      "# HELP harness_runs_active 1 while a run is executing\n"
      "# TYPE harness_runs_active gauge\n"
      "harness_runs_active 1\n");
}

TEST(Registry, LabelsPrintInNameOrderAndHelpIsEscaped) {
  Registry r;
  // Declared as zone, app but printed as app, zone. Samples follow the printed order, so app a
  // with z9 comes first although it was added last. In the help text the line break and backslash
  // are escaped and the quotes stay as they are.
  auto c = std::make_shared<CounterFamily>("x_total", "line one\nback\\slash \"q\"",
                                           std::vector<std::string>{"zone", "app"});
  ASSERT_TRUE(r.add(c));
  c->inc({"z2", "b"});
  c->inc({"z1", "b"});
  c->inc({"z9", "a"});
  // Lookups still take the values in declared order, whatever order is printed.
  EXPECT_EQ(c->value({"z1", "b"}), 1);
  EXPECT_EQ(r.expose(),
            "# HELP x_total line one\\nback\\\\slash \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{app=\"a\",zone=\"z9\"} 1\n"
            "x_total{app=\"b\",zone=\"z1\"} 1\n"
            "x_total{app=\"b\",zone=\"z2\"} 1\n");
}

TEST(Registry, RejectsDuplicatesAndBadNames) {
  Registry r;
  ASSERT_TRUE(r.add(std::make_shared<Gauge>("harness_runs_active", "a")));
  // The help text differs, so the name alone decides that this is a duplicate.
  auto dup = r.add(std::make_shared<Gauge>("harness_runs_active", "b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), core::ErrorKind::kConflict);
  // One name for each fault: empty, leading digit, dash, space. The gauge can be constructed with
  // such a name; it is add that refuses it.
  for (const char* bad : {"", "1abc", "has-dash", "sp ace"}) {
    SCOPED_TRACE(bad);
    auto st = r.add(std::make_shared<Gauge>(bad, "h"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), core::ErrorKind::kInvalidArgument);
  }
  EXPECT_TRUE(r.add(std::make_shared<Gauge>("ns:sub_name", "colons are allowed")));
}

TEST(Registry, ConcurrentIncrementsAreAllCounted) {
  auto c = std::make_shared<CounterFamily>("c_total", "h", std::vector<std::string>{"k"});
  auto g = std::make_shared<Gauge>("g", "h");
  constexpr int kThreads = 8;
  constexpr int kIncs = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncs; ++i) {
        // Four threads share each label value, so they compete both to create a sample and to
        // raise it.
        c->inc({t % 2 == 0 ? "even" : "odd"});
        g->add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The total must be 8 times 5000, or 40,000; a lost update would make it smaller.
  EXPECT_EQ(c->value({"even"}) + c->value({"odd"}), kThreads * kIncs);
  EXPECT_EQ(g->value(), kThreads * kIncs);
}

// Runs promtool's checker on the text; returns its exit status and output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The process id separates test programs running at once. Calls within one program reuse the
  // path, so they must follow one another.
  auto in = std::filesystem::temp_directory_path() /
            ("metrics_test_" + std::to_string(::getpid()) + ".prom");
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the text to disk before the shell opens the file for promtool.
    std::fclose(f);
  }
  std::string cmd = "/usr/bin/promtool check metrics < " + in.string() + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  // Waits for the checker to end, so the file is removed only after it has been read.
  int status = ::pclose(p);
  std::filesystem::remove(in);
  // Death by a signal gives -1, which cannot be mistaken for the 0 of accepted text.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Registry, PromtoolAcceptsTheExposition) {
  if (!std::filesystem::exists("/usr/bin/promtool")) {
    GTEST_SKIP() << "promtool is not installed";
  }
  Registry r;
  ServiceMetrics m;
  m.registerIn(r);
  // The values aim at the format's harder spots: quotes, a line break, a trailing backslash, an
  // empty label value, and a count large enough for the exponent form.
  m.alerts->inc({"Latency \"p99\"\nhigh\\", "firing"});
  m.alerts->inc({"", "resolved"});
  m.actions->inc({"k8s.node_drain", "ai-approved", "ok"});
  m.actions->add({"vm.restart", "human", "error"}, 2e6);
  m.runs->set(1);
  const std::string text = r.expose();
  auto [status, out] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << out << "\n--- input ---\n" << text;

  // The checker does find faults: a sample line that is not valid text fails it.
  auto [bad_status, bad_out] = promtoolCheck(text + "harness_runs_active{broken 1\n");
  EXPECT_NE(bad_status, 0) << bad_out;
}

}  // namespace
}  // namespace metrics
