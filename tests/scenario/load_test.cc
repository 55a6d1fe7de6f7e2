/*
 * Checks how scenario YAML turns into Scenario values, from a single text up to a folder of files.
 * Tests on the ScenarioDir fixture write files to a temporary directory and load them with
 * loadScenarios, which adds the rules about ids, file order, defaults and file names in errors.
 * The ParseScenario tests pass one text to parseScenario and see the decoder's own results and
 * messages, without those additions. Most messages are compared in full, so rewording one breaks
 * tests here. The remaining tests cover the YAML helpers for manifests and the real scenario
 * folder named by LAB_SCENARIO_DIR, which the build must define.
 */
#include "core/json.h"
#include "scenario/scenario.h"
#include "scenario/yaml_fields.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace scenario {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ScenarioDir : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
  // writable buffer. The name it makes is unique, so tests running side by side do not share
  // files. A failed assertion here keeps the test body from running.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "scenario-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The error_code overload reports a failed removal through ec instead of throwing, so cleanup
  // cannot turn a passing test into a failing one.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates the parent folders first, so a name may contain a subfolder, and so a directory
  // removed by a test comes back by itself. The stream is a temporary that closes at the end of
  // its statement, so the text is on disk before the path is returned. An existing file is
  // replaced.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  // Has no trailing slash; the expected messages are built by appending "/" and a file name.
  std::string dir_;
};

// A directory without a matching file and a directory that does not exist give the same message,
// so a caller cannot tell them apart by it.
TEST_F(ScenarioDir, NoYamlFilesIsAnError) {
  write("a.yml", "id: a\n");
  write("sub/b.yaml", "id: b\n");  // not recursive
  auto got = loadScenarios(dir_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no scenario files in " + dir_);

  auto missing = loadScenarios(dir_ + "/does-not-exist");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no scenario files in " + dir_ + "/does-not-exist");
}

// Five files are written and three load: c.yml has the wrong extension and sub/d.yaml lies in a
// subfolder. The unknown keys, both at the top and inside a step, must not cause an error.
TEST_F(ScenarioDir, LoadsOnlyYamlFilesWithDefaults) {
  write("a.yaml",
        "id: a-1\n"
        "owner: someone\n"  // unknown keys are ignored
        "expected_layer: 2\n"
        "inject:\n  method: ssh\n  host: 10.0.0.5\n  command: systemctl stop app\n"
        "  colour: red\n");
  write("b.yaml", "id: b-1\nrevert:\n  method: psql\n");
  write("c.yaml", "id: A-1\n");  // ids are case-sensitive
  write("c.yml", "id: c-1\n");
  write("sub/d.yaml", "id: d-1\n");

  auto got = loadScenarios(dir_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE(got->contains("A-1"));
  const Scenario& a = got->at("a-1");
  EXPECT_EQ(a.expected_layer, 2);
  EXPECT_EQ(a.inject.method, "ssh");
  EXPECT_EQ(a.inject.host, "10.0.0.5");
  EXPECT_EQ(a.inject.command, "systemctl stop app");
  EXPECT_EQ(a.revert.method, "none");  // no revert key
  const Scenario& b = got->at("b-1");
  EXPECT_EQ(b.inject.method, "none");  // no inject key
  EXPECT_EQ(b.revert.method, "psql");
}

TEST_F(ScenarioDir, IdChecks) {
  struct Case {
    const char* name;
    const char* first;   // a.yaml
    const char* second;  // b.yaml; nullptr for none
    const char* bad_file;
    const char* suffix;
  };
  const Case cases[] = {
      {"no id", "path: x\n", nullptr, "a.yaml", ": missing id"},
      {"empty id", "id: ''\n", nullptr, "a.yaml", ": missing id"},
      {"null id", "id:\n", nullptr, "a.yaml", ": missing id"},
      {"empty file", "", nullptr, "a.yaml", ": missing id"},
      {"duplicate", "id: same\n", "id: same\n", "b.yaml", ": duplicate id same"},
      {"later file malformed", "id: a\n", "id: b\npath: [\n", "b.yaml", ": yaml: line 3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty directory; otherwise the b.yaml of an earlier row would be loaded
    // again by a row that has none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("a.yaml", c.first);
    if (c.second != nullptr) {
      write("b.yaml", c.second);
    }
    auto got = loadScenarios(dir_);
    ASSERT_FALSE(got);
    // Compares only the start of the message, since the malformed row continues with the parser's
    // own wording after the line number.
    std::string want = dir_ + "/" + c.bad_file + c.suffix;
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
  }
}

TEST_F(ScenarioDir, ANulByteInATextNamesTheFileAndTheField) {
  // Such text would be cut short or refused where it is used, far from the file.
  struct Case {
    const char* text;
    const char* error;
  };
  // The C++ literal holds a backslash and a zero, not a NUL, so the const char* is not cut short.
  // The NUL appears only when YAML decodes the escape inside double quotes.
  constexpr Case kCases[] = {
      {"id: \"a\\0\"\n", "yaml: line 1: field id: NUL byte in the text"},
      {"id: a\ndescription: \"x\\0y\"\n", "yaml: line 2: field description: NUL byte in the text"},
      {"id: a\ninject:\n  method: psql\n  sql: \"SELECT 1;\\0DROP TABLE t\"\n",
       "yaml: line 4: field inject.sql: NUL byte in the text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A valid first file shows that the error names the file at fault and not merely the first one
    // read.
    write("a.yaml", "id: first\n");
    write("b.yaml", c.text);
    auto got = loadScenarios(dir_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), dir_ + "/b.yaml: " + c.error);
  }
}

// Both files are broken, and b.yaml is written first. The error must still come from a.yaml, so
// the result does not depend on creation order or on the order in which the file system lists
// entries.
TEST_F(ScenarioDir, FilesAreReadInPathOrderAndTheFirstFailureWins) {
  write("b.yaml", "id: [b\n");
  write("a.yaml", "id: a\nexpected_layer: two\n");
  auto got = loadScenarios(dir_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            dir_ +
                "/a.yaml: yaml: line 2: field expected_layer: cannot unmarshal !!str `two` "
                "into int64");
  // The decoder's error stays reachable as the cause.
  ASSERT_NE(got.error().cause(), nullptr);
  // The outer message is the cause's message with the file path in front.
  EXPECT_EQ(got.error().cause()->message(),
            "yaml: line 2: field expected_layer: cannot unmarshal !!str `two` into int64");
}

// A directory named b.yaml matches the extension, so it is not skipped: the attempt to read it
// fails the whole load, although a.yaml is valid. This message starts with "read" where decode
// errors start with the path.
TEST_F(ScenarioDir, ReadErrorHasNoPrefix) {
  write("a.yaml", "id: a\n");
  fs::create_directories(fs::path(dir_) / "b.yaml");
  auto got = loadScenarios(dir_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir_ + "/b.yaml: is a directory");
}

// Plain joining would give three slashes before a.yaml; the expected path has one.
TEST_F(ScenarioDir, PathsInErrorsAreCleaned) {
  write("a.yaml", "expected_layer: 1\n");
  auto got = loadScenarios(dir_ + "//");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), dir_ + "/a.yaml: missing id");
}

TEST(ParseScenario, DecodeErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // the whole message, or its start when prefix is set
    bool prefix = false;
  };
  // Replicas are limited to 32 bits: 3000000000 is above the maximum of 2147483647, though it
  // would fit the 64-bit fields. A long value is shortened in the message, here from twenty digits
  // to the first seven and three dots.
  const Case cases[] = {
      {"word for an integer", "id: a\nexpected_layer: two\n",
       "yaml: line 2: field expected_layer: cannot unmarshal !!str `two` into int64"},
      {"fraction for an integer", "id: a\nescalate_after_s: 1.5\n",
       "yaml: line 2: field escalate_after_s: cannot unmarshal !!float `1.5` into int64"},
      {"quoted number for an integer", "id: a\ninject:\n  wait_s: \"5\"\n",
       "yaml: line 3: field inject.wait_s: cannot unmarshal !!str `5` into int64"},
      {"bool for an integer", "id: a\nrevert:\n  size: true\n",
       "yaml: line 3: field revert.size: cannot unmarshal !!bool `true` into int64"},
      {"replicas beyond 32 bits", "inject:\n  replicas: 3000000000\n",
       "yaml: line 2: field inject.replicas: cannot unmarshal !!int `3000000000` into int32"},
      {"integer beyond 64 bits", "expected_layer: 99999999999999999999\n",
       "yaml: line 1: field expected_layer: cannot unmarshal !!int `9999999...` into int64"},
      {"list for a text", "id: [a, b]\n",
       "yaml: line 1: field id: cannot unmarshal !!seq into string"},
      {"text for a step", "id: a\ninject: ssh\n",
       "yaml: line 2: field inject: cannot unmarshal !!str `ssh` into step"},
      {"text for notes", "id: a\nnotes: hello\n",
       "yaml: line 2: field notes: cannot unmarshal !!str `hello` into mapping"},
      {"document is a list", "- id: a\n", "yaml: line 1: cannot unmarshal !!seq into scenario"},
      {"repeated key", "id: a\npath: x\nid: b\n",
       "yaml: line 3: mapping key \"id\" already defined at line 1"},
      {"repeated key in a step", "inject:\n  method: ssh\n  method: psql\n",
       "yaml: line 3: mapping key \"method\" already defined at line 2"},
      {"malformed flow", "id: a\nnotes: {x: 1\n", "yaml: line ", true},
      {"malformed mapping", "id: a: b\n", "yaml: line 1: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseScenario(c.text);
    ASSERT_FALSE(got);
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      // Something must follow the fixed start. For "yaml: line ", which is 11 characters, the
      // message needs at least 14.
      EXPECT_GT(got.error().message().size(), std::string(c.error).size() + 2);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Covers the forms that are accepted, including the limits: replicas takes the lowest 32-bit value
// and size the highest 64-bit one.
TEST(ParseScenario, ScalarForms) {
  auto got = parseScenario(
      "id: 42\n"               // a number read as text
      "asset: true\n"          // a boolean read as text
      "path: ~\n"              // null leaves the field empty
      "description: 'null'\n"  // quoted: the text itself
      "expected_layer: -3\n"
      "escalate_after_s: 0x10\n"
      "ground_truth_label:\n"
      "inject:\n"
      "  method: kubectl_scale\n"
      "  replicas: -2147483648\n"
      "  size: 9223372036854775807\n"
      "  wait_s: +7\n"
      "  manifest: |\n"
      "    kind: PodChaos\n"
      "    spec: {}\n"
      "revert:\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "42");
  EXPECT_EQ(got->asset, "true");
  EXPECT_EQ(got->path, "");
  EXPECT_EQ(got->description, "null");
  EXPECT_EQ(got->expected_layer, -3);
  // Hexadecimal is read as a number: 0x10 is 16.
  EXPECT_EQ(got->escalate_after_s, 16);
  EXPECT_EQ(got->ground_truth_label, "");
  EXPECT_EQ(got->inject.replicas, INT32_MIN);
  EXPECT_EQ(got->inject.size, INT64_MAX);
  EXPECT_EQ(got->inject.wait_s, 7);
  // The block text loses its common indentation but keeps its line breaks, including the last one.
  EXPECT_EQ(got->inject.manifest, "kind: PodChaos\nspec: {}\n");
  EXPECT_EQ(got->revert.method, "");  // LoadScenarios fills in "none"
  // Missing notes become an empty object, not null, so readers can treat the field as a mapping
  // without a check.
  EXPECT_TRUE(got->notes.is_object());
  EXPECT_TRUE(got->notes.empty());
}

// The third document is malformed, so parsing the whole text would fail. Success shows that
// reading stops after the first document.
TEST(ParseScenario, OnlyTheFirstDocumentIsRead) {
  auto got = parseScenario("---\nid: first\n---\nid: second\n---\n[broken: {\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "first");
}

TEST(ParseScenario, NotesBecomeSortedJson) {
  auto got = parseScenario(
      "id: a\n"
      "notes:\n"
      "  zeta: 1\n"
      "  alpha: text\n"
      "  Beta: 2.5\n"
      "  flag: false\n"
      "  nothing: ~\n"
      "  quoted: '7'\n"
      "  big: 18446744073709551615\n"
      "  nested:\n"
      "    y: [1, two, {b: 1, a: 2}]\n"
      "    x: yes\n");
  ASSERT_TRUE(got) << got.error().message();
  // Keys sort by byte value, so the capital in "Beta" comes before "alpha", and nested mappings
  // are sorted as well. 18446744073709551615 is the largest unsigned 64-bit number and must keep
  // all its digits. The quoted 7 and the bare yes stay text.
  EXPECT_EQ(core::toJSON(got->notes),
            R"({"Beta":2.5,"alpha":"text","big":18446744073709551615,"flag":false,)"
            R"("nested":{"x":"yes","y":[1,"two",{"a":2,"b":1}]},"nothing":null,"quoted":"7",)"
            R"("zeta":1})");
}

// An unknown op does not fail the load, unlike the errors above: the scenario is kept with a
// reason, and the other file still loads as runnable.
TEST_F(ScenarioDir, AnUnknownGcloudOpLoadsAsNotRunnable) {
  struct Case {
    const char* name;
    const char* steps;
    const char* reason;  // empty: runnable
  };
  constexpr Case kCases[] = {
      {"inject op misspelt", "inject: {method: gcloud, op: stop, instance: 'legacy:0'}\n",
       "inject: unknown gcp op \"stop\""},
      {"revert op missing",
       "inject: {method: gcloud, op: instance_stop}\nrevert: {method: gcloud}\n",
       "revert: unknown gcp op \"\""},
      {"known ops",
       "inject: {method: gcloud, op: mig_resize}\nrevert: {method: gcloud, op: "
       "instance_start}\n",
       ""},
      {"op of another method is not looked at", "inject: {method: ssh, op: stop}\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The directory need not be created again here, because write() makes the parent folders.
    fs::remove_all(dir_);
    write("s.yaml", std::string("id: s\n") + c.steps);
    write("t.yaml", "id: t\n");
    auto got = loadScenarios(dir_);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    const Scenario& s = got->at("s");
    EXPECT_EQ(notRunnableReason(s), c.reason);
    // GET /scenarios lists it, saying why it cannot run.
    const core::Json j = scenarioJSON(s);
    if (std::string_view(c.reason).empty()) {
      EXPECT_FALSE(j.contains("runnable"));
      EXPECT_FALSE(j.contains("not_runnable_reason"));
    } else {
      // The fallback is true so that a missing "runnable" key fails the check instead of passing
      // as false.
      EXPECT_EQ(j.value("runnable", true), false);
      EXPECT_EQ(j.value("not_runnable_reason", ""), c.reason);
    }
    EXPECT_EQ(notRunnableReason(got->at("t")), "");
  }
}

TEST(ManifestYaml, AnchorsAndAliasesAreRefused) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: accepted
  };
  constexpr Case kCases[] = {
      {"plain", "kind: PodChaos\nspec:\n  mode: one\n", ""},
      {"anchor on a mapping", "kind: PodChaos\nspec: &s\n  mode: one\n",
       "yaml: line 2: anchors and aliases are not allowed"},
      {"anchor on a scalar and its alias", "a: 1\nb: &x 2\nc: *x\n",
       "yaml: line 2: anchors and aliases are not allowed"},
      {"alias in a later document only", "kind: PodChaos\n---\na: &x 1\nb: *x\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core::Status st;
    // A YAML parser exception is reported as a failure with its text. FAIL returns from the test,
    // so later rows do not run after one.
    try {
      st = yaml::refuseAliases(c.text);
    } catch (const YAML::Exception& e) {
      FAIL() << e.what();
    }
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ManifestYaml, ConversionStopsWhenTheContextEnds) {
  std::string text = "items:\n";
  for (int i = 0; i < 2000; ++i) {
    text += "  - {name: n" + std::to_string(i) + "}\n";
  }
  YAML::Node root = YAML::Load(text);
  core::Json out;
  // A first pass with a live context shows that this input converts in full, so the failure below
  // can only come from the cancelled context.
  ASSERT_TRUE(yaml::readMapping(testrt::background(), root, "", out));
  EXPECT_EQ(out["items"].size(), 2000u);

  // Cancelled before the call starts, so the outcome does not depend on timing. The kind is
  // checked because a decode error would also make the status false.
  core::Context ended = testrt::background().withCancel();
  ended.cancel();
  auto st = yaml::readMapping(ended, root, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), core::ErrorKind::kCancelled);
}

// These rules are stricter than the loader's: files that load without an inject step, a layer or
// ground truth texts are refused here. A scenario added to the folder has to meet them.
TEST(LabScenarios, Load) {
  auto got = loadScenarios(LAB_SCENARIO_DIR);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_GE(got->size(), 4u);
  for (const auto& [id, sc] : *got) {
    SCOPED_TRACE(id);
    EXPECT_EQ(sc.id, id);
    // "none" is what the loader fills in when the inject key is missing, so this catches a
    // scenario that injects nothing.
    EXPECT_NE(sc.inject.method, "none");
    EXPECT_GE(sc.expected_layer, 1);
    EXPECT_LE(sc.expected_layer, 3);
    EXPECT_FALSE(sc.ground_truth_label.empty());
    EXPECT_FALSE(sc.ground_truth_action.empty());
    EXPECT_FALSE(sc.description.empty());
    // A chaos step needs a manifest whose kind can be read, and must be undone with chaos_delete.
    if (sc.inject.method == "chaos") {
      EXPECT_FALSE(manifestKind(sc.inject.manifest).empty());
      EXPECT_EQ(sc.revert.method, "chaos_delete");
    }
  }
  // The comparison is exact: for a chaos step the spec holds the method and the manifest's kind
  // and nothing else. The ids used from here on must exist in the folder, so renaming one there
  // means changing it here.
  EXPECT_EQ(got->at("checkout-network-delay").injectionSpec(),
            core::jsonMap({{"method", "chaos"}, {"kind", "NetworkChaos"}}));
  EXPECT_EQ(got->at("replica-replay-pause").revert.sql, "SELECT pg_wal_replay_resume()");
  EXPECT_EQ(got->at("legacy-vm-stop").inject.op, "instance_stop");
  EXPECT_EQ(got->at("legacy-vm-stop").revert.op, "instance_start");
}

}  // namespace
}  // namespace scenario
