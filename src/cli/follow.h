// Following a run: every event printed once as it shows up in the run's record, the judge's
// checks as lines that say what the run waits for, and on a terminal one status line redrawn
// in place; at the end the verdict table.
#pragma once

#include "cli/api.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace cli {

// How a run ended, as the exit code tells it: 0 every scenario recovered, 1 one did not (or
// has no verdict), 2 the run was aborted, 3 the service could not be asked.
enum class RunOutcome : int { kRecovered = 0, kNotRecovered = 1, kAborted = 2, kUnreachable = 3 };

// The outcome of a run's record (GET /runs/{id}) that is no longer running.
RunOutcome outcomeOf(const core::Json& detail);

// One line per event: its time (T+ seconds from the injection of its scenario's current
// observation, else run+ from the run's start), scenario, kind, actor and a one-line summary.
std::string eventLine(const core::Json& event, std::optional<core::Time> run_start,
                      std::optional<core::Time> t_inject);

// What the judge's latest check says, as a line: "T+150s judge: 3 of 4 objectives hold —
// errors 0.013 ≥ 0.01; alerts firing: none; observation ends by T+900s". snapshot is the
// active run of GET /runs with a "Judge" whose "Last" is set.
std::string judgeLine(const core::Json& snapshot);

// The verdicts of a run's record as a table of at most 100 columns, with a legend.
std::string verdictTable(const core::Json& detail);

struct FollowOptions {
  std::chrono::milliseconds every{2000};  // between two reads of the run
  bool terminal = false;                  // keep a status line redrawn in place
  bool json = false;                      // print the events as JSON lines instead
  // Give up after the service could not be read for this long in a row.
  std::chrono::seconds give_up_after{60};
};

// Follows the run until it is no longer running, printing to out; returns its outcome, or
// kUnreachable when it could not be read for give_up_after (or was not found). The final
// record is left in *final_detail when given.
RunOutcome follow(const core::Context& ctx, const Api& api, const std::string& run_id,
                  const FollowOptions& opts, std::FILE* out, core::Json* final_detail = nullptr);

}  // namespace cli
