// Log lines on standard error.
#include "core/log.h"

#include "fakes/capture_stderr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace core {
namespace {

using testing_support::captureStderr;

TEST(Log, OutsideTextStaysOnItsLine) {
  struct Case {
    std::string text;  // as a remote command or a server might send it
    std::string logged;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"failed: boom\n2026/01/01 00:00:00.000000 run run-x ended\n",
       "failed: boom\\n2026/01/01 00:00:00.000000 run run-x ended"},
      {"cr\roverwrites\x1b[2K, tab\there", "cr\\roverwrites\\x1b[2K, tab\\there"},
      // Text escaped before it is logged is not escaped twice.
      {"already\\nescaped", "already\\nescaped"},
  };
  const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.logged);
    const std::string out = captureStderr([&] { logf("step: {}", c.text); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, prefix)) << out;
    EXPECT_EQ(out.substr(m.length()), "step: " + c.logged + "\n");
  }
}

}  // namespace
}  // namespace core
