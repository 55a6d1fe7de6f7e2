/*
 * Exercises the two steps a run request passes before a run may start: a JSON body is decoded into
 * a request, which is then validated against the scenario map. Decoding is expected to fail only
 * on malformed or mistyped JSON, while missing ids, unknown scenarios, bad model names and
 * out-of-range numbers are left to validation. Validation stops at its first problem, so the
 * tables pin exact messages and the order of the checks. The model name rule is also tested alone,
 * without JSON around it.
 */
#include "campaign/run_request.h"

#include <gtest/gtest.h>

#include <string>

namespace campaign {
namespace {

// Each map key equals its scenario's id. The scenarios a, b and c set nothing but the id and still
// pass validation, so cases can name them freely.
scenario::ScenarioMap loaded() {
  scenario::ScenarioMap m;
  for (const char* id : {"a", "b", "c"}) {
    scenario::Scenario s;
    s.id = id;
    m[id] = s;
  }
  // Loaded, but its revert names no Compute Engine operation that exists.
  scenario::Scenario vm;
  vm.id = "vm";
  vm.inject = {.method = "gcloud", .op = "instance_stop"};
  // The inject above is accepted, so the expected message carries the prefix "revert:".
  vm.revert = {.method = "gcloud", .op = "start"};
  m["vm"] = vm;
  return m;
}

// The two literals join into one body. Repeated ids are kept, and the negative auto approval is
// decoded as it stands.
TEST(DecodeRunRequest, KeysIgnoreCaseAndUnknownKeys) {
  auto r = decodeRunRequest(
      R"({"Campaign":"c1","SCENARIO_IDS":["a","a"],"Baseline_S":0,"extra":{"x":1},)"
      R"("auto_approve_after_s":-5,"skip_revert":true,"drift_before":7} trailing garbage)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->campaign, "c1");
  EXPECT_EQ(r->scenario_ids, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(r->baseline_s, 0);
  // An absent key leaves the optional empty, which differs from the explicit 0 kept for
  // baseline_s.
  EXPECT_FALSE(r->cooldown_s.has_value());
  EXPECT_EQ(r->auto_approve_after_s, -5);
  EXPECT_TRUE(r->skip_revert);
  EXPECT_EQ(r->drift_before, 7);
}

TEST(DecodeRunRequest, DecoderErrors) {
  // In order: no input, a truncated object, a number where a string belongs, and an array at the
  // top level.
  for (const char* body : {"", "{", R"({"campaign": 5})", "[1]"}) {
    SCOPED_TRACE(body);
    auto r = decodeRunRequest(body);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(ValidateRunRequest, ChecksInOrder) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // "" when valid
  };
  // These strings sit on both sides of the length limit. body64 and body65 must outlive kCases,
  // which keeps only their c_str() pointers.
  const std::string k64(64, 'm');
  const std::string k65(65, 'm');
  const std::string body64 = R"({"campaign":"c","scenario_ids":["a"],"model":")" + k64 + R"("})";
  const std::string body65 = R"({"campaign":"c","scenario_ids":["a"],"model":")" + k65 + R"("})";
  // Cases with two faults fix the order: "zz" is reported before "yy" and before the model "a b",
  // and a bad model before drift_before 9999999999.
  const Case kCases[] = {
      {"no campaign", R"({"scenario_ids":["a"]})", "campaign and scenario_ids are required"},
      {"no ids", R"({"campaign":"c"})", "campaign and scenario_ids are required"},
      {"empty ids", R"({"campaign":"c","scenario_ids":[]})",
       "campaign and scenario_ids are required"},
      {"third id unknown, bad model too",
       R"({"campaign":"c","scenario_ids":["a","b","zz","yy"],"model":"a b"})",
       R"(unknown scenario "zz")"},
      {"a scenario that cannot run", R"({"campaign":"c","scenario_ids":["a","vm"]})",
       R"(scenario "vm" cannot run: revert: unknown gcp op "start")"},
      {"model with blank", R"({"campaign":"c","scenario_ids":["a"],"model":"gpt 4"})",
       "model must match [A-Za-z0-9._:-]{1,64}"},
      {"model with slash", R"({"campaign":"c","scenario_ids":["a"],"model":"org/m"})",
       "model must match [A-Za-z0-9._:-]{1,64}"},
      {"model of 65", body65.c_str(), "model must match [A-Za-z0-9._:-]{1,64}"},
      {"model of 64", body64.c_str(), ""},
      {"empty model", R"({"campaign":"c","scenario_ids":["a"],"model":""})", ""},
      {"model charset", R"({"campaign":"c","scenario_ids":["c","c"],"model":"Claude-3.5_x:1"})",
       ""},
      {"trailing newline in model", R"({"campaign":"c","scenario_ids":["a"],"model":"m\n"})",
       "model must match [A-Za-z0-9._:-]{1,64}"},
      // Both are stored in 32-bit columns.
      {"drift_before at the limits",
       R"({"campaign":"c","scenario_ids":["a"],"drift_before":2147483647,)"
       R"("auto_approve_after_s":-2147483648})",
       ""},
      {"drift_before beyond", R"({"campaign":"c","scenario_ids":["a"],"drift_before":2147483648})",
       "drift_before must be between -2147483648 and 2147483647"},
      {"drift_before below", R"({"campaign":"c","scenario_ids":["a"],"drift_before":-2147483649})",
       "drift_before must be between -2147483648 and 2147483647"},
      {"auto approval beyond",
       R"({"campaign":"c","scenario_ids":["a"],"auto_approve_after_s":4294967296})",
       "auto_approve_after_s must be between -2147483648 and 2147483647"},
      {"model is checked first",
       R"({"campaign":"c","scenario_ids":["a"],"model":"a b","drift_before":9999999999})",
       "model must match [A-Za-z0-9._:-]{1,64}"},
  };
  const scenario::ScenarioMap m = loaded();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRunRequest(c.body);
    // Decoding must succeed even for 9999999999, so that the range error comes from
    // validateRunRequest and not from the decoder.
    ASSERT_TRUE(r) << r.error().message();
    auto st = validateRunRequest(*r, m);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(st.error().kind(), core::ErrorKind::kInvalidArgument);
    }
  }
}

TEST(ModelName, Pattern) {
  struct Case {
    // A std::string, since a C string would end at the embedded NUL: "a\0b" would shrink to "a", a
    // valid name.
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"model-7.5_large:2024", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"gpt 4", false},
      {"org/model", false},
      {"model\n", false},
      {"modèle", false},
      {std::string("a\0b", 3), false},
      {"x;DROP", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the newline and the NUL, keeping the trace readable.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(validModel(c.name), c.valid);
  }
}

}  // namespace
}  // namespace campaign
