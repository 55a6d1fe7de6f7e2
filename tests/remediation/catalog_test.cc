// The catalogue, the target readers and the request decoders.
#include "remediation/catalog.h"

#include "remediation/action_target.h"
#include "remediation/remediation_handlers.h"
#include "remediation/requests.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace remediation {
namespace {

// Calls the catalogue handler, the target readers and the request decoders directly, without
// router or database. The catalogue tests pin row count, order and exact JSON, so adding or moving
// a row means updating the numbers here. The remaining tests fix how loosely typed input is read:
// what falls back to a default, what is clamped and what is refused.
TEST(Catalog, RouteListsEveryRowInOrder) {
  http::Request req(testrt::background());
  http::Response w;
  handleCatalog(req, w);
  ASSERT_EQ(w.status, 200);
  auto doc = core::parseJSON(w.body);
  ASSERT_TRUE(doc) << w.body;
  ASSERT_TRUE(doc->is_array());
  ASSERT_EQ(doc->size(), 19u);
  EXPECT_EQ((*doc)[0]["action_id"], "k8s.container_restart");
  EXPECT_EQ(doc->back()["action_id"], "escalate");
  // Keys in field order; booleans as booleans and the layer as text.
  EXPECT_EQ(core::toJSON((*doc)[5]),
            R"({"action_id":"k8s.rollout_restart","slo_impact":"small","reversible":true,)"
            R"("layer":"1/2","harness_executes":true,)"
            R"("description":"kubectl rollout restart deployment/\u003cname\u003e"})");
  EXPECT_EQ((*doc)[15]["reversible"], false);

  std::set<std::string> ids;
  std::set<std::string> executed;
  for (const auto& e : *doc) {
    ids.insert(e["action_id"].get<std::string>());
    if (e["harness_executes"].get<bool>()) {
      executed.insert(e["action_id"].get<std::string>());
    }
  }
  // As many distinct ids as rows, so no id occurs twice.
  EXPECT_EQ(ids.size(), 19u);
  EXPECT_EQ(executed,
            (std::set<std::string>{"k8s.rollout_restart", "k8s.rollout_undo", "k8s.scale",
                                   "k8s.node_drain", "k8s.node_uncordon", "gce.instance_reset",
                                   "mig.recreate_instance", "mig.resize", "db.replay_resume"}));
  const std::string self_heal = (*doc)[2]["description"];
  EXPECT_NE(self_heal.find("Argo CD"), std::string::npos);
  EXPECT_NE(self_heal.find("Git"), std::string::npos);
}

TEST(Catalog, LookupIsExact) {
  ASSERT_NE(catalogEntry("k8s.scale"), nullptr);
  // Comparing addresses shows that the lookup returns the catalogue's own entry, not a copy.
  EXPECT_EQ(catalogEntry("k8s.scale"), &catalog()[7]);
  for (const char* id : {"K8S.SCALE", " k8s.scale", "k8s.scale ", "", "k8s"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(catalogEntry(id), nullptr);
  }
}

TEST(ActionTarget, StrAndNum) {
  const core::Json t =
      core::parseJSON(R"({"s":"x","i":3,"d":3.7,"neg":-2.9,"b":true,"n":null,"o":{},)"
                      R"("big":1e300,"u":18446744073709551615})")
          .value();
  EXPECT_EQ(str(t, "s"), "x");
  EXPECT_EQ(str(t, "i"), "");
  EXPECT_EQ(str(t, "missing"), "");
  // A target that is null or an array reads like an object without the key.
  EXPECT_EQ(str(nullptr, "s"), "");
  EXPECT_EQ(str(core::Json::array({1}), "s"), "");
  struct Case {
    const char* key;
    int64_t want;
  };
  // Fractions are cut toward zero (3.7 gives 3, -2.9 gives -2), numbers above the range stop at
  // INT64_MAX, and anything that is not a number gives 0, booleans included.
  constexpr Case kCases[] = {{"i", 3},           {"d", 3},        {"neg", -2}, {"b", 0},
                             {"n", 0},           {"o", 0},        {"s", 0},    {"missing", 0},
                             {"big", INT64_MAX}, {"u", INT64_MAX}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(num(t, c.key), c.want);
  }
}

TEST(ActionTarget, MigName) {
  const char* old = std::getenv("LEGACY_MIG");
  // Copied before the variable changes, since setenv and unsetenv may invalidate the pointer from
  // getenv. Afterwards old is just tested for null.
  std::string saved = old ? old : "";
  unsetenv("LEGACY_MIG");
  EXPECT_EQ(migName(nullptr), "brackwin-legacy");
  // A variable set to the empty string counts as unset.
  setenv("LEGACY_MIG", "", 1);
  EXPECT_EQ(migName(core::Json::object()), "brackwin-legacy");
  setenv("LEGACY_MIG", "lab-mig", 1);
  EXPECT_EQ(migName(core::Json::object()), "lab-mig");
  // A name in the target wins over the environment, which here still says lab-mig.
  EXPECT_EQ(migName(core::jsonMap({{"mig", "mine"}})), "mine");
  if (old) {
    setenv("LEGACY_MIG", saved.c_str(), 1);
  } else {
    unsetenv("LEGACY_MIG");
  }
}

TEST(Requests, Decoding) {
  // Key names match in any letter case, unknown keys are ignored, null leaves a field at its
  // default, and text after the first JSON value is not an error.
  auto p = decodeProposalRequest(
      R"({"ACTION_ID":"k8s.scale","Target":{"replicas":2},"approved":true,"ttl_seconds":60,)"
      R"("run_id":null,"extra":[1]} trailing)");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->action_id, "k8s.scale");
  EXPECT_EQ(p->target, core::jsonMap({{"replicas", 2}}));
  EXPECT_TRUE(p->approved);
  EXPECT_EQ(p->ttl_seconds, 60);
  EXPECT_EQ(p->run_id, "");
  EXPECT_TRUE(p->diagnosis.is_null());

  auto a = decodeActionRequest(R"({"action_id":"x","token":"t","note":"n","scenario_id":"s"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->token, "t");
  EXPECT_EQ(a->note, "n");
  EXPECT_EQ(a->scenario_id, "s");
  // An absent target stays null and does not become an empty object.
  EXPECT_TRUE(a->target.is_null());

  // Empty input, a document that is not an object, and fields of the wrong type are refused; 1.5
  // is not rounded to whole seconds.
  for (const char* bad : {"", "[1]", R"({"action_id":1})", R"({"target":[1]})",
                          R"({"approved":"yes"})", R"({"ttl_seconds":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeProposalRequest(bad));
  }
  EXPECT_FALSE(decodeActionRequest(R"({"target":"x"})"));
}

TEST(Requests, Tokens) {
  const std::string a = newProposalToken();
  const std::string b = newProposalToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("apr-[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
  // The token has 4 + 48 = 52 characters, so position 46 leaves the last 6.
  EXPECT_EQ(tokenSuffix(a), a.substr(46));
  // A token shorter than the suffix comes back whole.
  EXPECT_EQ(tokenSuffix("abc"), "abc");
}

}  // namespace
}  // namespace remediation
