/*
 * Pins the exact JSON text that steps and scenarios turn into, the short summary of an inject
 * step, the search for a manifest's kind and the order in which scenarios are sorted. The inputs
 * are built in memory, passed to one function and compared with whole strings, so key order,
 * omitted keys and escaping all count as part of the result. The tests share no state.
 */
#include "core/json.h"
#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scenario {
namespace {

// The method is written even when it is empty, while the other fields drop out at their empty or
// zero value. A default step with a cleared method therefore gives {"method":""} and not {}.
TEST(StepJSON, OnlyMethodWhenEverythingElseIsEmpty) {
  Step st;
  st.method = "none";
  EXPECT_EQ(core::toJSON(stepJSON(st)), R"({"method":"none"})");
  st.method.clear();
  EXPECT_EQ(core::toJSON(stepJSON(st)), R"({"method":""})");
}

// Each field gets its own non-zero value, so a key that is lost, swapped with another or moved
// shows up in the string. The only key that differs from its field's name is namespace, which
// comes from k8s_namespace.
TEST(StepJSON, FieldsInDeclaredOrder) {
  Step st{.method = "m",
          .manifest = "kind: X",
          .k8s_namespace = "demo",
          .deployment = "web",
          .replicas = 3,
          .host = "h",
          .command = "c",
          .op = "stop",
          .instance = "legacy:0",
          .mig = "g",
          .size = 2,
          .database = "d",
          .sql = "SELECT 1",
          .wait_s = 5};
  EXPECT_EQ(core::toJSON(stepJSON(st)),
            R"({"method":"m","manifest":"kind: X","namespace":"demo","deployment":"web",)"
            R"("replicas":3,"host":"h","command":"c","op":"stop","instance":"legacy:0",)"
            R"("mig":"g","size":2,"database":"d","sql":"SELECT 1","wait_s":5})");
  // Negative numbers are not zero and stay.
  Step neg{.method = "kubectl_scale", .replicas = -1, .wait_s = -2};
  EXPECT_EQ(core::toJSON(stepJSON(neg)), R"({"method":"kubectl_scale","replicas":-1,"wait_s":-2})");
}

// A scenario keeps its empty texts and zeros, unlike a step; just the notes are left out while
// they are unset. The indented form ends with a newline.
TEST(ScenarioJSON, AllKeysButEmptyNotes) {
  Scenario sc;
  sc.id = "a-1";
  sc.inject.method = "none";
  sc.revert.method = "none";
  EXPECT_EQ(core::toJSONIndent(scenarioJSON(sc)),
            "{\n"
            "  \"scenario_id\": \"a-1\",\n"
            "  \"path\": \"\",\n"
            "  \"asset\": \"\",\n"
            "  \"expected_layer\": 0,\n"
            "  \"ground_truth_label\": \"\",\n"
            "  \"ground_truth_action\": \"\",\n"
            "  \"description\": \"\",\n"
            "  \"inject\": {\n"
            "    \"method\": \"none\"\n"
            "  },\n"
            "  \"revert\": {\n"
            "    \"method\": \"none\"\n"
            "  },\n"
            "  \"escalate_after_s\": 0\n"
            "}\n");

  sc.notes = core::Json::object();
  sc.notes["z"] = 1;
  sc.notes["a"] = "<b>";
  // The notes were filled as z, then a, but come out as a, then z, and they follow
  // escalate_after_s as the last key.
  std::string text = core::toJSON(scenarioJSON(sc));
  EXPECT_TRUE(text.ends_with(R"("escalate_after_s":0,"notes":{"a":"\u003cb\u003e","z":1}})"))
      << text;
}

// The method decides which keys are taken from the step. A key that belongs to the method stays
// when its value is empty or zero, as with size 0 for gcloud, and other fields are dropped, as
// with wait_s for ssh.
TEST(InjectionSpec, SummarisesTheInjectStepByMethod) {
  struct Case {
    const char* name;
    Step inject;
    const char* want;  // compact JSON, keys sorted
  };
  const Case cases[] = {
      {"ssh",
       {.method = "ssh", .host = "10.0.0.1", .command = "kill -STOP 1", .wait_s = 9},
       R"({"command":"kill -STOP 1","host":"10.0.0.1","method":"ssh"})"},
      {"psql without database",
       {.method = "psql", .host = "brackwin-db-replica", .sql = "SELECT pg_wal_replay_pause()"},
       R"({"database":"","host":"brackwin-db-replica","method":"psql",)"
       R"j("sql":"SELECT pg_wal_replay_pause()"})j"},
      {"chaos",
       {.method = "chaos", .manifest = "apiVersion: v1\nkind: NetworkChaos\n"},
       R"({"kind":"NetworkChaos","method":"chaos"})"},
      {"chaos without kind",
       {.method = "chaos", .manifest = "spec: {}\n"},
       R"({"kind":"","method":"chaos"})"},
      {"gcloud",
       {.method = "gcloud", .op = "resize", .mig = "brackwin-legacy", .size = 0},
       R"({"instance":"","method":"gcloud","mig":"brackwin-legacy","op":"resize","size":0})"},
      {"kubectl_scale",
       {.method = "kubectl_scale", .k8s_namespace = "demo", .deployment = "cart", .replicas = 0},
       R"({"deployment":"cart","method":"kubectl_scale","namespace":"demo","replicas":0})"},
      {"none", {.method = "none", .host = "ignored"}, R"({"method":"none"})"},
      {"chaos_delete", {.method = "chaos_delete"}, R"({"method":"chaos_delete"})"},
      {"unknown", {.method = "reboot", .host = "h", .command = "c"}, R"({"method":"reboot"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    sc.inject = c.inject;
    // Differs from the inject step in each case, so a summary built from the revert step would not
    // match.
    sc.revert = {.method = "ssh", .host = "not summarised"};
    EXPECT_EQ(core::toJSON(sc.injectionSpec()), c.want);
  }
}

// The search goes by lines and not by YAML structure: a nested kind that comes earlier beats the
// top-level one, and quotes stay in the value. A first kind with no value ends the search with an
// empty result, so the later line is not used.
TEST(ManifestKind, FirstKindLineWins) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* want;
  };
  const Case cases[] = {
      {"top level", "apiVersion: chaos-mesh.org/v1alpha1\nkind: NetworkChaos\n", "NetworkChaos"},
      {"nested first", "spec:\n  target:\n    kind: Pod\nkind: PodChaos\n", "Pod"},
      {"quotes kept", "kind: \"IOChaos\"\n", "\"IOChaos\""},
      {"no blank after colon", "kind:StressChaos", "StressChaos"},
      {"carriage returns and blanks", "  kind:   TimeChaos  \r\nkind: Other\r\n", "TimeChaos"},
      {"empty value", "kind:\nkind: Later\n", ""},
      {"similar key", "kinds: many\nkind_of: x\n", ""},
      {"none", "apiVersion: v1\n", ""},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manifestKind(c.manifest), c.want);
  }
}

// In bytes, "A" (0x41) comes before "a" (0x61), so A-3 leads; an order that ignored case would put
// a-2 first.
TEST(SortScenarios, ByteOrderOfIds) {
  std::vector<Scenario> list(3);
  list[0].id = "b-1";
  list[1].id = "a-2";
  list[2].id = "A-3";
  sortScenarios(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "A-3");
  EXPECT_EQ(list[1].id, "a-2");
  EXPECT_EQ(list[2].id, "b-1");
}

}  // namespace
}  // namespace scenario
