/*
 * Implements the command line: parses the arguments, opens one Session and hands it to the
 * function of the chosen subcommand, whose return value becomes the process's exit code. The
 * command functions share a pattern: make a call through the Session, return its code if that
 * failed, then print either the service's JSON or a form for people. Failures go to standard
 * error, which keeps standard output usable for data. Starting a run and following one meet in
 * followRun, where the run's outcome is turned into the exit code.
 */
#include "cli/commands.h"

#include "cli/api.h"
#include "cli/follow.h"
#include "core/context.h"
#include "core/env.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "core/timer_service.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli {
namespace {

struct Globals {
  std::string url;
  std::string token_file;
  bool json = false;
};

// What every command needs: the API, and how to print.
class Session {
 public:
  // The token file settings are read from the environment once, here; the files themselves are
  // read later, at each call that needs one. The client is created first because the API object
  // keeps a reference to it.
  explicit Session(const Globals& g)
      : client_(http::newHttpClient()),
        api_(*client_, g.url,
             TokenFiles{.override_file = g.token_file,
                        .runs_file = core::env("RUNS_TOKEN_FILE", ""),
                        .human_file = core::env("HUMAN_TOKEN_FILE", "/run/secrets/harness-token")}),
        json_(g.json) {}

  const Api& api() const { return api_; }
  bool json() const { return json_; }
  // The root of every call's context.
  const core::Context& root() const { return rt_.background(); }

  // The reply of one call, or the exit code of its failure (already printed).
  std::optional<Reply> call(const std::string& method, const std::string& path,
                            Auth auth = Auth::kNone, const core::Json& body = nullptr,
                            int* code = nullptr) const {
    // No reply at all gives kExitUsage; a reply outside 200 to 299 gives kExitRefused. A 404
    // without an error text prints "harness: GET /runs/r1: 404: HTTP 404". Both failure paths
    // write through code without testing it, so callers must pass a real pointer even though the
    // parameter defaults to null.
    auto r = api_.call(root(), method, path, auth, body);
    if (!r) {
      std::fprintf(stderr, "harness: %s\n", r.error().message().c_str());
      *code = kExitUsage;
      return std::nullopt;
    }
    if (!r->ok()) {
      std::fprintf(stderr, "harness: %s %s: %d: %s\n", method.c_str(), path.c_str(), r->status,
                   r->errorText().c_str());
      *code = kExitRefused;
      return std::nullopt;
    }
    return std::move(*r);
  }

  // The reply as JSON on standard output, in the service's own form.
  static void printJSON(const core::Json& j) { std::fputs(core::toJSONIndent(j).c_str(), stdout); }

 private:
  // Must stay declared before api_, which refers to it: members are built in this order and
  // destroyed in reverse.
  std::unique_ptr<http::HttpClient> client_;
  Api api_;
  bool json_;
  // The command's runtime, on the real clock: its waits and its calls' contexts.
  core::TaskPool pool_{std::chrono::seconds(1), 1};
  // Sits between the pool it is given and the runtime that is given it, so each is built after,
  // and destroyed before, what it depends on.
  core::TimerService timers_{pool_};
  const core::Runtime rt_{timers_};
};

// The member as a table cell. Strings come without quotes, other values in their JSON form (3
// gives "3", true gives "true"), and a missing or null member, or a j that is no object, gives an
// empty cell instead of an error.
std::string text(const core::Json& j, const char* key) {
  if (!j.is_object()) {
    return "";
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return "";
  }
  return it->is_string() ? it->get<std::string>() : core::toJSON(*it);
}

// Lines of columns padded to the widest cell, two blanks apart.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  // First pass: the widest cell of each column. Rows may differ in length, since the list of
  // widths grows to the longest one. The second pass needs the final widths, so nothing can be
  // printed before this loop ends.
  std::vector<size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()), 0);
    for (size_t i = 0; i < r.size(); ++i) {
      width[i] = std::max(width[i], r[i].size());
    }
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += (i == 0 ? "" : "  ") + r[i];
      // The last cell of a row is not padded, which avoids trailing blanks. In a column 6 wide,
      // "run" gets 3 blanks here and then the 2 that separate it from the next cell.
      if (i + 1 < r.size()) {
        line += std::string(width[i] - r[i].size(), ' ');
      }
    }
    std::puts(line.c_str());
  }
}

// Writes body to path, replacing an existing file, or to standard output when path is "-". Returns
// false when not everything could be written.
bool writeFile(const std::string& path, const std::string& body) {
  if (path == "-") {
    return std::fwrite(body.data(), 1, body.size(), stdout) == body.size();
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << body;
  // Closing flushes the buffered rest, and a failure there, such as a full disk, also marks the
  // stream. The check must therefore come after the close.
  f.close();
  if (!f) {
    std::fprintf(stderr, "harness: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Follows a run until follow returns, prints the summary and gives the exit code. The outcome is
// cast straight to int, so the numeric values of RunOutcome are the client's exit codes and cannot
// be renumbered freely.
int followRun(const Session& s, const std::string& run_id) {
  FollowOptions opts;
  // The terminal style needs a real terminal: output sent to a pipe or a file, or --json, turns it
  // off.
  opts.terminal = !s.json() && isatty(STDOUT_FILENO) == 1;
  opts.json = s.json();
  core::Json detail;
  const RunOutcome o = follow(s.root(), s.api(), run_id, opts, stdout, &detail);
  // Leaves before detail is read, since there is no final state to summarise.
  if (o == RunOutcome::kUnreachable) {
    return kExitUsage;
  }
  const core::Json& run = detail["run"];
  if (s.json()) {
    std::puts(core::toJSON(core::jsonMap({{"run_id", run_id},
                                          {"status", run.value("status", "")},
                                          {"exit_code", static_cast<int>(o)},
                                          {"verdicts", detail.value("verdicts", core::Json())}}))
                  .c_str());
  } else {
    std::printf("\nrun %s: %s\n", run_id.c_str(), text(run, "status").c_str());
    std::fputs(verdictTable(detail).c_str(), stdout);
  }
  return static_cast<int>(o);
}

int cmdScenarios(const Session& s) {
  int code = 0;
  auto r = s.call("GET", "/scenarios", Auth::kNone, nullptr, &code);
  if (!r) {
    return code;
  }
  if (s.json()) {
    Session::printJSON(r->json);
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"scenario", "inject", "layer", "description"}};
  // A scenario without an inject member yields null here, which text turns into an empty cell.
  // Descriptions are cut to 60 bytes to keep the rows short.
  for (const core::Json& sc : r->json) {
    rows.push_back({text(sc, "scenario_id"), text(sc.value("inject", core::Json()), "method"),
                    text(sc, "expected_layer"), text(sc, "description").substr(0, 60)});
  }
  printTable(rows);
  return 0;
}

// The options of the run subcommand. The optional numbers tell "not given" from an explicit 0, a
// difference that cmdRun passes on to the service.
struct RunArgs {
  std::string campaign;
  std::vector<std::string> scenarios;
  std::string model;
  bool follow = false;
  bool shadow = false;  // proposals scored, never carried out
  std::optional<int64_t> baseline_s, cooldown_s, observe_timeout_s, min_observe_s,
      auto_approve_after_s;
};

// Starts a run and, with --follow, stays with it to the end. Without --follow the exit code 0 says
// only that the service accepted the run, not that any scenario recovered.
int cmdRun(const Session& s, const RunArgs& a) {
  core::Json body =
      core::jsonMap({{"campaign", a.campaign},
                     {"model", a.model},
                     {"scenario_ids", a.scenarios},
                     {"baseline_s", core::optJSON(a.baseline_s)},
                     {"cooldown_s", core::optJSON(a.cooldown_s)},
                     {"observe_timeout_s", core::optJSON(a.observe_timeout_s)},
                     {"min_observe_s", core::optJSON(a.min_observe_s)},
                     {"auto_approve_after_s", core::optJSON(a.auto_approve_after_s)}});
  // Absent settings take the service's defaults.
  for (auto it = body.begin(); it != body.end();) {
    // erase returns the entry after the removed one, so the iterator is advanced by hand only when
    // an entry is kept. With just --cooldown-s 0 given, cooldown_s stays as 0 and the other four
    // settings disappear.
    it = it->is_null() ? body.erase(it) : std::next(it);
  }
  if (a.shadow) {
    body["shadow"] = true;
  }
  int code = 0;
  auto r = s.call("POST", "/runs", Auth::kRuns, body, &code);
  if (!r) {
    return code;
  }
  const std::string id = text(r->json, "run_id");
  if (s.json()) {
    std::puts(core::toJSON(r->json).c_str());
  } else {
    std::printf("run %s started%s: %s\n", id.c_str(),
                a.shadow ? " as a shadow run (proposals are scored, not carried out)" : "",
                fmt::format("{}", fmt::join(a.scenarios, ", ")).c_str());
  }
  // Output to a pipe is buffered, so without this a reader might not see the run id until a long
  // follow has ended.
  std::fflush(stdout);
  return a.follow ? followRun(s, id) : 0;
}

// Without a run id, shows the active run and the newest ones and exits with 0; with an id, shows
// that run and lets its outcome set the exit code.
int cmdStatus(const Session& s, const std::string& run_id) {
  int code = 0;
  if (run_id.empty()) {
    auto r = s.call("GET", "/runs", Auth::kNone, nullptr, &code);
    if (!r) {
      return code;
    }
    if (s.json()) {
      Session::printJSON(r->json);
      return 0;
    }
    const core::Json& active = r->json["active"];
    if (active.is_object()) {
      std::printf("active: %s (campaign %s), scenario %s\n", text(active, "RunID").c_str(),
                  text(active, "Campaign").c_str(),
                  text(active, "ScenarioID").empty() ? "-" : text(active, "ScenarioID").c_str());
      // The judge line is printed only when the active run has a last evaluation to show.
      if (active["Judge"].is_object() && active["Judge"]["Last"].is_object()) {
        std::printf("  %s\n", judgeLine(active).c_str());
      }
    } else {
      std::puts("active: none");
    }
    std::vector<std::vector<std::string>> rows = {{"run", "campaign", "status", "started"}};
    if (r->json["runs"].is_array()) {
      for (const core::Json& run : r->json["runs"]) {
        // rows already holds the header, so the loop stops after ten runs: with the tenth added,
        // the size is 11.
        if (rows.size() > 10) {
          break;
        }
        rows.push_back({text(run, "run_id"), text(run, "campaign"), text(run, "status"),
                        text(run, "started_at")});
      }
    }
    printTable(rows);
    return 0;
  }
  auto r = s.call("GET", "/runs/" + segment(run_id), Auth::kNone, nullptr, &code);
  if (!r) {
    return code;
  }
  const std::string status = text(r->json["run"], "status");
  // A run still in progress has no outcome yet and counts as success; any other status is
  // translated as it is after a follow.
  const int exit = status == "running" ? 0 : static_cast<int>(outcomeOf(r->json));
  if (s.json()) {
    Session::printJSON(r->json);
    return exit;
  }
  std::printf("run %s (campaign %s%s): %s\n", run_id.c_str(),
              text(r->json["run"], "campaign").c_str(),
              r->json["run"].value("shadow", false) ? ", shadow" : "", status.c_str());
  std::fputs(verdictTable(r->json).c_str(), stdout);
  return exit;
}

// Shared by abort, approve and reject, which differ in path, token and body. The done text appears
// only after a successful reply, and with --json the reply is printed in its place.
int cmdSimplePost(const Session& s, const std::string& path, Auth auth, const core::Json& body,
                  const std::string& done) {
  int code = 0;
  auto r = s.call("POST", path, auth, body, &code);
  if (!r) {
    return code;
  }
  if (s.json()) {
    Session::printJSON(r->json);
  } else {
    std::puts(done.c_str());
  }
  return 0;
}

int cmdProposals(const Session& s) {
  int code = 0;
  auto r = s.call("GET", "/proposals", Auth::kHuman, nullptr, &code);
  if (!r) {
    return code;
  }
  if (s.json()) {
    Session::printJSON(r->json);
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"token", "action", "run", "scenario", "seconds left"}};
  // A missing seconds_left is shown as 0; fractions are rounded, so 41.6 appears as 42.
  for (const core::Json& p : r->json["proposals"]) {
    rows.push_back({text(p, "token"), text(p, "action_id"), text(p, "run_id"),
                    text(p, "scenario_id"), fmt::format("{:.0f}", p.value("seconds_left", 0.0))});
  }
  printTable(rows);
  if (r->json.value("more", false)) {
    std::puts("(more proposals are pending than listed)");
  }
  return 0;
}

// Saves the reply's body byte for byte, so --json has no effect on it. The file is opened only
// after the call succeeded, and a refused request leaves an existing file untouched.
int cmdDownload(const Session& s, const std::string& path, const std::string& file) {
  int code = 0;
  auto r = s.call("GET", path, Auth::kNone, nullptr, &code);
  if (!r) {
    return code;
  }
  if (!writeFile(file, r->body)) {
    return kExitUsage;
  }
  // The notice goes to standard error and is dropped for "-", where the body itself is the output.
  if (file != "-") {
    std::fprintf(stderr, "saved %s (%zu bytes)\n", file.c_str(), r->body.size());
  }
  return 0;
}

}  // namespace

// Options are bound to local variables by reference, and parse fills them in. They must outlive
// the parse, and their values count only after it.
int runClient(int argc, char** argv) {
  CLI::App app{
      "harness: drives the harness runner through its HTTP API.\n"
      "Exit codes: 0 success (every scenario recovered), 1 a scenario did not recover or the\n"
      "service refused, 2 the run was aborted, 3 usage or connection error."};
  Globals g;
  // Set before the option is registered, so the order of precedence is --url, then HARNESS_URL,
  // then the local address.
  g.url = core::env("HARNESS_URL", "http://127.0.0.1:8080");
  app.add_option("--url", g.url, "service address (default: HARNESS_URL or http://127.0.0.1:8080)");
  app.add_option("--token-file", g.token_file,
                 "file holding the token for every call (default: RUNS_TOKEN_FILE for runs, "
                 "HUMAN_TOKEN_FILE for proposals)");
  app.add_flag("--json", g.json, "machine-readable output");
  // Exactly one subcommand is accepted, which is why several of them can share run_id and token
  // below.
  app.require_subcommand(1);

  auto* scenarios = app.add_subcommand("scenarios", "list the loaded scenarios");

  RunArgs run_args;
  auto* run = app.add_subcommand("run", "start a run");
  run->add_option("--campaign", run_args.campaign, "campaign name")->required();
  run->add_option("--scenarios", run_args.scenarios, "scenario ids, in order")
      ->required()
      ->delimiter(',');
  run->add_option("--model", run_args.model, "model the AI diagnosis is asked to use");
  run->add_flag("--follow", run_args.follow, "follow the run to its end");
  run->add_flag("--shadow", run_args.shadow,
                "a shadow run: proposals are recorded, scored and approvable, never carried out");
  run->add_option("--baseline-s", run_args.baseline_s, "wait before each injection (s)");
  run->add_option("--cooldown-s", run_args.cooldown_s, "wait between scenarios (s)");
  run->add_option("--observe-timeout-s", run_args.observe_timeout_s, "longest observation (s)");
  run->add_option("--min-observe-s", run_args.min_observe_s, "earliest recovery (s)");
  run->add_option("--auto-approve-after-s", run_args.auto_approve_after_s,
                  "approve proposals automatically after this delay (s)");

  std::string run_id;
  auto* status = app.add_subcommand("status", "the active run and the newest runs, or one run");
  status->add_option("RUN", run_id, "run id");
  auto* follow_cmd = app.add_subcommand("follow", "follow a run to its end");
  follow_cmd->add_option("RUN", run_id, "run id")->required();
  auto* abort_cmd = app.add_subcommand("abort", "abort the active run");
  abort_cmd->add_option("RUN", run_id, "run id")->required();

  auto* proposals = app.add_subcommand("proposals", "the pending proposals (human token)");
  std::string token;
  std::string by;
  std::string reason;
  auto* approve = app.add_subcommand("approve", "approve a proposal (human token)");
  approve->add_option("TOKEN", token, "the proposal's token")->required();
  approve->add_option("--by", by, "who approves");
  auto* reject = app.add_subcommand("reject", "reject a proposal (human token)");
  reject->add_option("TOKEN", token, "the proposal's token")->required();
  reject->add_option("--reason", reason, "why");

  std::string file;
  auto* report = app.add_subcommand("report", "save a run's report page");
  report->add_option("RUN", run_id, "run id")->required();
  report->add_option("-o", file, "file to write (- for standard output)")->required();
  std::string campaign;
  std::string format = "csv";
  auto* export_cmd = app.add_subcommand("export", "save a campaign's verdicts");
  export_cmd->add_option("CAMPAIGN", campaign, "campaign name")->required();
  export_cmd->add_option("--format", format, "csv or jsonl")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  export_cmd->add_option("-o", file, "file to write (- for standard output)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as an exception, with code 0. exit prints the help or the
    // error text, and the library's own nonzero codes are folded into kExitUsage to keep to the
    // documented range.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitUsage;
  }

  // Built only after parsing, because it copies the global options; a help request or a usage
  // error never creates the client.
  const Session s(g);
  if (scenarios->parsed()) {
    return cmdScenarios(s);
  }
  if (run->parsed()) {
    return cmdRun(s, run_args);
  }
  if (status->parsed()) {
    return cmdStatus(s, run_id);
  }
  if (follow_cmd->parsed()) {
    return followRun(s, run_id);
  }
  if (abort_cmd->parsed()) {
    return cmdSimplePost(s, "/runs/" + segment(run_id) + "/abort", Auth::kRuns, nullptr,
                         "run " + run_id + ": aborting");
  }
  if (proposals->parsed()) {
    return cmdProposals(s);
  }
  if (approve->parsed()) {
    // Without --by the body is null, and the request then carries neither a body nor a content
    // type.
    core::Json body = by.empty() ? core::Json(nullptr) : core::jsonMap({{"approved_by", by}});
    return cmdSimplePost(s, "/proposals/" + segment(token) + "/approve", Auth::kHuman, body,
                         "approved");
  }
  if (reject->parsed()) {
    core::Json body = reason.empty() ? core::Json(nullptr) : core::jsonMap({{"reason", reason}});
    return cmdSimplePost(s, "/proposals/" + segment(token) + "/reject", Auth::kHuman, body,
                         "rejected");
  }
  if (report->parsed()) {
    return cmdDownload(s, "/runs/" + segment(run_id) + "/report", file);
  }
  if (export_cmd->parsed()) {
    // The format goes into the path unescaped, which works because the option's check admits only
    // csv and jsonl.
    return cmdDownload(s, "/campaigns/" + segment(campaign) + "/verdicts." + format, file);
  }
  // Every subcommand above has its branch, so this is reached only if one is added without a
  // branch here.
  return kExitUsage;
}

}  // namespace cli
