#include "remediation/remediation.h"

#include "core/env.h"
#include "core/log.h"
#include "core/random.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "core/time.h"
#include "remediation/action_target.h"
#include "store/durable_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace remediation {
namespace {

constexpr int64_t kDefaultTTLSeconds = 900;

// The service's time type ends with 2261; an expiry later than the start of its last day
// (kept back for the database's clock running ahead of ours) could be stored but never read
// back.
int64_t maxTTLSeconds(core::Time now) {
  using namespace std::chrono;
  constexpr sys_days kLastExpiry = year(2261) / December / 31;
  return duration_cast<seconds>(kLastExpiry - now).count();
}

// What a proposal carries is bounded, and its target must be one that execution takes.
core::Status checkProposalContent(const ProposalRequest& req) {
  if (size_t n = core::toJSON(req.target).size(); n > kMaxTargetBytes) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("target is {} bytes; at most {} are taken", n, kMaxTargetBytes));
  }
  if (size_t n = core::toJSON(req.diagnosis).size(); n > kMaxDiagnosisBytes) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        fmt::format("diagnosis is {} bytes; at most {} are taken", n, kMaxDiagnosisBytes));
  }
  if (const CatalogEntry* entry = catalogEntry(req.action_id); entry != nullptr && entry->exec) {
    return checkCount(req.action_id, req.target);
  }
  return {};
}

// A store error as the operation's error: kUnavailable when the database could not be
// reached, else the database's text as kind.
core::Error storeFailure(core::Error err, core::ErrorKind kind) {
  if (err.is(core::ErrorKind::kUnavailable)) {
    return store::unreachable(std::move(err));
  }
  return core::Error::withKind(kind, std::move(err));
}

// A failed proposal lookup: kUnavailable when the database could not be reached, else
// unknown like a token that no proposal has.
core::Error lookupFailure(core::Error err) {
  if (err.is(core::ErrorKind::kUnavailable)) {
    return store::unreachable(std::move(err));
  }
  return core::notFound("unknown proposal");
}

// Why an approval cannot take effect on this row, in the order the checks are made; empty
// when it can.
std::optional<core::Error> approvalRefusal(const store::ProposalRow& row) {
  if (row.rejected_at) {
    return core::conflict("proposal rejected");
  }
  if (row.approved_at || row.executed_at) {
    return core::conflict("proposal already approved");
  }
  if (row.expired) {
    return core::gone("proposal expired");
  }
  return std::nullopt;
}

// Why a rejection cannot take effect on this row; empty when the proposal is pending or
// expired unapproved.
std::optional<core::Error> rejectionRefusal(const store::ProposalRow& row) {
  if (row.rejected_at) {
    return core::conflict("proposal rejected");
  }
  if (row.approved_at || row.executed_at) {
    return core::conflict("proposal already approved");
  }
  return std::nullopt;
}

// Whether two targets name the same thing: the same JSON values, whatever the order of
// keys or the spelling of numbers (2 and 2.0); an absent target is an empty object.
bool sameTarget(const core::Json& a, const core::Json& b) {
  auto norm = [](const core::Json& v) {
    return v.is_null() ? core::Json::object() : core::sortKeys(v);
  };
  return norm(a) == norm(b);
}

std::string endedKey(const std::optional<std::string>& run_id,
                     const std::optional<std::string>& scenario_id) {
  return run_id.value_or("") + "\n" + scenario_id.value_or("");
}

}  // namespace

Remediation::Remediation(Settings settings, store::Store& store, ActionExecutor& executor,
                         metrics::CounterFamily& actions, CurrentRun current,
                         const core::Runtime& rt, core::TaskPool* work)
    : settings_(std::move(settings)),
      store_(store),
      executor_(executor),
      actions_(actions),
      current_(std::move(current)),
      rt_(rt),
      work_(work != nullptr ? *work : rt.pool()),
      lifetime_(rt.background().withCancel()),
      auto_(std::make_shared<AutoState>()) {}

Remediation::~Remediation() {
  std::vector<core::TimerService::Id> ids;
  {
    std::lock_guard lock(auto_->mu);
    auto_->stopping = true;
    for (const auto& [key, e] : auto_->pending) {
      ids.push_back(e.timer);
    }
    auto_->pending.clear();
  }
  for (core::TimerService::Id id : ids) {
    rt_.timers().cancel(id);
  }
  lifetime_.cancel();
  std::unique_lock lock(auto_->mu);
  auto_->cv.wait(lock, [this] { return auto_->running == 0; });
}

size_t Remediation::pendingAutoApprovals() const {
  std::lock_guard lock(auto_->mu);
  return auto_->pending.size();
}

core::Context Remediation::recordCtx() const {
  return rt_.background().withTimeout(settings_.record_timeout);
}

void Remediation::event(const Ids& ids, const std::string& kind, const std::string& actor,
                        const core::Json& payload) {
  store_.event(recordCtx(), ids.run_id, ids.scenario_id, kind, actor, payload);
}

// ---- proposals ------------------------------------------------------------------------

core::Result<ProposalCreated> Remediation::propose(const core::Context& ctx, ProposalRequest req) {
  if (catalogEntry(req.action_id) == nullptr) {
    return std::unexpected(core::invalidArgument("action_id not in the catalogue"));
  }
  RETURN_IF_ERROR(checkProposalContent(req));
  // Any lifetime is taken whose expiry can be stored and read back.
  if (const int64_t max_ttl = maxTTLSeconds(rt_.clock().wallNow()); req.ttl_seconds > max_ttl) {
    return std::unexpected(core::invalidArgument(
        fmt::format("ttl_seconds must be at most {}: a later expiry cannot be stored", max_ttl)));
  }
  // A proposal that names no run belongs to the active run and its current scenario.
  if (auto cur = current_(); cur && req.run_id.empty()) {
    req.run_id = cur->run_id;
    if (!cur->scenario_id.empty()) {
      req.scenario_id = cur->scenario_id;
    }
  }
  const std::string token = newProposalToken();
  const int64_t ttl_s = req.ttl_seconds > 0 ? req.ttl_seconds : kDefaultTTLSeconds;
  const Ids ids{store::nz(req.run_id), store::nz(req.scenario_id)};
  if (auto st = store_.insertProposal(ctx, token, ids.run_id, ids.scenario_id, req.action_id,
                                      req.target, core::secondsDuration(ttl_s));
      !st) {
    return std::unexpected(storeFailure(st.error(), core::ErrorKind::kInternal));
  }
  // The expiry as stored, by the database's clock.
  std::optional<core::Time> expires_at;
  if (auto stored = store_.getProposal(ctx, token)) {
    expires_at = stored->expires_at;
  }
  event(ids, "proposal", "ai",
        core::jsonMap({{"action_id", req.action_id},
                       {"diagnosis", req.diagnosis},
                       {"target", req.target},
                       {"token_suffix", tokenSuffix(token)}}));
  bool approved = false;
  if (req.approved) {
    const std::string by = req.approved_by.empty() ? "unspecified" : req.approved_by;
    // The proposal exists whatever becomes of the request, so its approval does not follow
    // the request's context either; only an approval that took effect is reported.
    auto changed = store_.tryApproveProposal(recordCtx(), token, by);
    approved = changed && *changed;
    if (approved) {
      event(ids, "approval", by,
            core::jsonMap({{"action_id", req.action_id}, {"token_suffix", tokenSuffix(token)}}));
    } else {
      core::logf("proposal ...{}: approval at creation did not take effect{}", tokenSuffix(token),
                 changed ? "" : ": " + changed.error().message());
    }
  } else if (auto cur = current_();
             cur && cur->auto_approve_after > core::Duration::zero() && req.run_id == cur->run_id) {
    if (cur->shadow) {
      // Nothing would stop an automatic approval from acting, so none is armed; when it
      // would have come is what the verdict of a shadow run scores.
      event(ids, "note", "runner",
            core::jsonMap({{"action_id", req.action_id},
                           {"auto_approval", "not scheduled"},
                           {"auto_approve_after_s", core::seconds(cur->auto_approve_after)},
                           {"note", "shadow run: auto-approval not scheduled"},
                           {"token_suffix", tokenSuffix(token)},
                           {"would_fire_at",
                            core::timeJSON(rt_.clock().wallNow() + cur->auto_approve_after)}}));
    } else {
      scheduleAutoApproval(token, req.action_id, ids, cur->auto_approve_after,
                           core::secondsDuration(ttl_s));
    }
  }
  return ProposalCreated{
      .token = token, .ttl_seconds = ttl_s, .expires_at = expires_at, .approved = approved};
}

core::Result<store::ProposalRow> Remediation::getProposal(const core::Context& ctx,
                                                          const std::string& token) {
  auto row = store_.getProposal(ctx, token);
  if (!row) {
    return std::unexpected(lookupFailure(row.error()));
  }
  return std::move(*row);
}

core::Result<std::string> Remediation::approve(const core::Context& ctx, const std::string& token,
                                               std::string by) {
  if (by.empty()) {
    by = "unspecified";
  }
  auto row = store_.getProposal(ctx, token);
  if (!row) {
    return std::unexpected(lookupFailure(row.error()));
  }
  if (auto refusal = approvalRefusal(*row)) {
    return std::unexpected(*refusal);
  }
  // On a context of its own, like the event that records it: an approval made is reported.
  auto approved = store_.tryApproveProposal(recordCtx(), token, by);
  if (!approved) {
    return std::unexpected(storeFailure(approved.error(), core::ErrorKind::kInternal));
  }
  if (!*approved) {
    // A rejection, another approval, the auto-approval or the expiry came between the
    // lookup and the update; answer with what holds now.
    auto now = store_.getProposal(ctx, token);
    if (!now) {
      return std::unexpected(lookupFailure(now.error()));
    }
    if (auto refusal = approvalRefusal(*now)) {
      return std::unexpected(*refusal);
    }
    return std::unexpected(core::conflict("proposal already approved"));
  }
  event({row->run_id, row->scenario_id}, "approval", by,
        core::jsonMap({{"action_id", row->action_id}, {"token_suffix", tokenSuffix(token)}}));
  return by;
}

core::Status Remediation::reject(const core::Context& ctx, const std::string& token,
                                 const std::string& rejected_by, const std::string& reason) {
  auto row = store_.getProposal(ctx, token);
  if (!row) {
    return std::unexpected(lookupFailure(row.error()));
  }
  if (auto refusal = rejectionRefusal(*row)) {
    return std::unexpected(*refusal);
  }
  auto rejected = store_.tryRejectProposal(recordCtx(), token);
  if (!rejected) {
    return std::unexpected(storeFailure(rejected.error(), core::ErrorKind::kInternal));
  }
  if (!*rejected) {
    auto now = store_.getProposal(ctx, token);
    if (!now) {
      return std::unexpected(lookupFailure(now.error()));
    }
    if (now->rejected_at) {
      return std::unexpected(core::conflict("proposal rejected"));
    }
    return std::unexpected(core::conflict("proposal already approved"));
  }
  event({row->run_id, row->scenario_id}, "note", rejected_by,
        core::jsonMap({{"action_id", row->action_id},
                       {"reason", reason},
                       {"rejected", true},
                       {"token_suffix", tokenSuffix(token)}}));
  return {};
}

// ---- execution ------------------------------------------------------------------------

core::Result<Remediation::Grant> Remediation::grant(const core::Context& ctx,
                                                    const ActionRequest& req) {
  if (req.token.empty()) {
    return std::unexpected(core::unauthorized("token required"));
  }
  if (auto human = core::readFileTrim(settings_.human_token_file);
      human && core::constantTimeEquals(req.token, *human)) {
    return Grant{kActorHuman, std::nullopt};
  }
  auto row = store_.getProposal(ctx, req.token);
  if (!row) {
    if (row.error().is(core::ErrorKind::kUnavailable)) {
      return std::unexpected(row.error());
    }
    return std::unexpected(core::unauthorized("invalid token"));
  }
  if (row->rejected_at) {
    return std::unexpected(core::unauthorized("proposal rejected"));
  }
  if (!row->approved_at) {
    return std::unexpected(core::unauthorized("proposal not approved"));
  }
  if (row->executed_at) {
    return std::unexpected(core::unauthorized("proposal already executed"));
  }
  if (row->expired) {
    return std::unexpected(core::unauthorized("proposal expired"));
  }
  if (row->action_id != req.action_id) {
    return std::unexpected(core::unauthorized(
        fmt::format("token was approved for {}, not {}", row->action_id, req.action_id)));
  }
  // The approval is for one action on one target.
  if (!req.target.is_null() && !sameTarget(req.target, row->target)) {
    return std::unexpected(core::unauthorized("token was approved for another target"));
  }
  return Grant{kActorAIApproved, std::move(*row)};
}

core::Result<bool> Remediation::inShadowRun(const core::Context& ctx,
                                            const store::ProposalRow& proposal) {
  if (!proposal.run_id) {
    return false;
  }
  if (auto cur = current_(); cur && cur->run_id == *proposal.run_id) {
    return cur->shadow;
  }
  // A proposal outlives its run: a shadow run's token stays unspendable after the run ended.
  store::List<store::RunRow> run = store_.runs(ctx, *proposal.run_id);
  if (!run.ok()) {
    return std::unexpected(storeFailure(*run.err, core::ErrorKind::kInternal));
  }
  return !run.rows.empty() && run.rows.front().shadow;
}

core::Result<std::string> Remediation::authorize(const core::Context& ctx,
                                                 const ActionRequest& req) {
  ASSIGN_OR_RETURN(Grant g, grant(ctx, req));
  return g.actor;
}

core::Result<ActionReport> Remediation::execute(const core::Context& ctx,
                                                const ActionRequest& req) {
  const CatalogEntry* entry = catalogEntry(req.action_id);
  if (entry == nullptr) {
    return std::unexpected(core::invalidArgument("action_id " + core::quote(req.action_id) +
                                                 " is not in the catalogue"));
  }
  auto granted = grant(ctx, req);
  if (!granted) {
    return std::unexpected(storeFailure(granted.error(), core::ErrorKind::kUnauthorized));
  }
  const std::optional<store::ProposalRow>& proposal = granted->proposal;
  // A proposal's token acts on the target that was approved, as stored.
  const core::Json& target = proposal ? proposal->target : req.target;
  if (entry->exec) {
    if (auto st = checkCount(req.action_id, target); !st) {
      return std::unexpected(
          core::Error::withKind(core::ErrorKind::kInvalidArgument, std::move(st).error()));
    }
  }
  if (proposal) {
    // Checked before the claim: the token of a shadow run's proposal stays unspent.
    ASSIGN_OR_RETURN(const bool shadow, inShadowRun(ctx, *proposal));
    if (shadow) {
      event({proposal->run_id, proposal->scenario_id}, "action", granted->actor,
            core::jsonMap({{"action_id", req.action_id},
                           {"executed", false},
                           {"note", req.note},
                           {"shadow", true},
                           {"target", target},
                           {"token_suffix", tokenSuffix(req.token)}}));
      return std::unexpected(core::conflict(std::string(kShadowRefusal)));
    }
    // grant read the proposal before the action; the claim is what makes the token good
    // for one execution only. It is the executed mark, so it is written on a context of its
    // own and stays whatever becomes of the action.
    auto claimed = store_.claimApprovedProposal(recordCtx(), req.token);
    if (!claimed) {
      return std::unexpected(storeFailure(claimed.error(), core::ErrorKind::kInternal));
    }
    if (!*claimed) {
      // Another request spent the token, or the proposal expired, since the lookup: answer
      // with what holds now.
      auto again = grant(ctx, req);
      if (!again) {
        return std::unexpected(storeFailure(again.error(), core::ErrorKind::kUnauthorized));
      }
      return std::unexpected(core::unauthorized("proposal already executed"));
    }
  }
  Ids ids{store::nz(req.run_id), store::nz(req.scenario_id)};
  if (proposal && proposal->run_id) {
    // Recorded where the proposal was made, not where the run happens to be now.
    ids = {proposal->run_id, proposal->scenario_id};
  } else if (auto cur = current_(); cur && req.run_id.empty()) {
    ids.run_id = cur->run_id;
    if (!cur->scenario_id.empty()) {
      ids.scenario_id = cur->scenario_id;
    }
  }
  return carryOut(*entry, granted->actor, ids, target, req.note);
}

ActionReport Remediation::carryOut(const CatalogEntry& entry, const std::string& actor,
                                   const Ids& ids, const core::Json& target,
                                   const std::string& note) {
  const std::string action_id(entry.action_id);
  if (!entry.exec) {
    event(ids, "action", actor,
          core::jsonMap({{"action_id", action_id},
                         {"layer", entry.layer},
                         {"note", note},
                         {"recorded_only", true},
                         {"target", target}}));
    actions_.inc({action_id, actor, "recorded"});
    return ActionReport{.action_id = action_id,
                        .actor = actor,
                        .recorded_only = true,
                        .layer = std::string(entry.layer)};
  }
  // The action's deadline does not follow the request: a client that hangs up does not stop
  // an action half-way.
  ActionOutcome out =
      executor_.executeAction(lifetime_.withTimeout(settings_.action_timeout), action_id, target);
  const std::string error = out.status ? "" : out.status.error().message();
  actions_.inc({action_id, actor, out.status ? "ok" : "error"});
  event(ids, "action", actor,
        core::jsonMap({{"action_id", action_id},
                       {"error", error},
                       {"note", note},
                       {"result", out.result},
                       {"target", target}}));
  return ActionReport{.action_id = action_id,
                      .actor = actor,
                      .result = std::move(out.result),
                      .status = std::move(out.status)};
}

// ---- auto-approval --------------------------------------------------------------------

void Remediation::scheduleAutoApproval(const std::string& token, const std::string& action_id,
                                       const Ids& ids, core::Duration delay, core::Duration ttl) {
  std::shared_ptr<AutoState> st = auto_;
  std::lock_guard lock(st->mu);
  if (st->stopping || st->ended.contains(endedKey(ids.run_id, std::nullopt)) ||
      st->ended.contains(endedKey(ids.run_id, ids.scenario_id))) {
    return;
  }
  const core::SteadyTime now = rt_.clock().now();
  armLocked(st, ++st->next_key,
            AutoEntry{.token = token,
                      .action_id = action_id,
                      .ids = ids,
                      .delay = delay,
                      .give_up = now + ttl,
                      .backoff = settings_.auto_retry_first},
            delay);
}

void Remediation::armLocked(const std::shared_ptr<AutoState>& st, uint64_t key, AutoEntry entry,
                            core::Duration wait) {
  // One pending timer entry per proposal; nothing sleeps while the delay runs. The entry is
  // registered under the lock, so the callback (which takes the lock first) always finds it
  // unless it was ended meanwhile.
  entry.timer = rt_.timers().after(wait, [this, st, key] {
    // The timer's thread only hands the attempt over; it may wait on the database and the
    // platform for as long as the action limit.
    work_.submit([this, st, key] { fire(st, key); });
  });
  st->pending.insert_or_assign(key, std::move(entry));
}

void Remediation::fire(const std::shared_ptr<AutoState>& st, uint64_t key) {
  AutoEntry entry;
  {
    std::lock_guard l(st->mu);
    auto it = st->pending.find(key);
    if (st->stopping || it == st->pending.end()) {
      return;
    }
    entry = std::move(it->second);
    st->pending.erase(it);
    ++st->running;
  }
  const Attempt attempt = autoApprove(entry);
  std::optional<std::string> ended_why;
  {
    std::lock_guard l(st->mu);
    if (attempt == Attempt::kRetry && !st->stopping) {
      if (st->ended.contains(endedKey(entry.ids.run_id, std::nullopt)) ||
          st->ended.contains(endedKey(entry.ids.run_id, entry.ids.scenario_id))) {
        ended_why = "its run or scenario ended";
      } else if (rt_.clock().now() + entry.backoff < entry.give_up) {
        const core::Duration wait = entry.backoff;
        entry.backoff = std::min(entry.backoff * 2, settings_.auto_retry_max);
        armLocked(st, key, entry, wait);
      } else {
        core::logf(
            "auto-approval of proposal ...{} given up: the measurement database was not "
            "reachable within the proposal's lifetime",
            tokenSuffix(entry.token));
      }
    }
    --st->running;
  }
  st->cv.notify_all();
  if (ended_why) {
    cancelledNote(entry, *ended_why);
  }
}

Remediation::Attempt Remediation::autoApprove(const AutoEntry& entry) {
  const core::Context ctx = lifetime_.withTimeout(settings_.action_timeout);
  // Only an attempt that could not reach the database is made again; any other failure, and
  // a claim that changed nothing (a human decided, or the proposal expired), ends it.
  auto retry = [&](const core::Error& err) {
    if (!store::retryable(err) || lifetime_.done()) {
      return Attempt::kDone;
    }
    core::logf("auto-approval of proposal ...{}: {}; trying again", tokenSuffix(entry.token),
               err.message());
    return Attempt::kRetry;
  };
  auto row = store_.getProposal(ctx, entry.token);
  if (!row) {
    return retry(row.error());
  }
  // Approves and marks executed in one update, only while the proposal is still pending:
  // a human decision or the expiry that came first makes this change nothing.
  auto claimed = store_.claimProposal(ctx, entry.token, "auto");
  if (!claimed) {
    return retry(claimed.error());
  }
  if (!*claimed) {
    return Attempt::kDone;
  }
  const Ids ids{row->run_id, row->scenario_id};
  event(ids, "approval", "auto",
        core::jsonMap({{"action_id", row->action_id},
                       {"auto_approve_after_s", core::seconds(entry.delay)},
                       {"token_suffix", tokenSuffix(entry.token)}}));
  const CatalogEntry* cat = catalogEntry(row->action_id);
  if (cat != nullptr) {
    (void)carryOut(*cat, kActorAIApproved, ids, row->target, kAutoApproveNote);
  }
  return Attempt::kDone;
}

void Remediation::cancelledNote(const AutoEntry& entry, const std::string& why) {
  event(entry.ids, "note", "runner",
        core::jsonMap({{"action_id", entry.action_id},
                       {"auto_approval", "cancelled"},
                       {"note", "pending auto-approval cancelled: " + why +
                                    "; the proposal stays open for a human decision"},
                       {"token_suffix", tokenSuffix(entry.token)}}));
}

void Remediation::endAutoApprovals(const std::string& run_id, const std::string& scenario_id,
                                   const std::string& why) {
  const std::optional<std::string> run = run_id;
  const std::optional<std::string> scenario = store::nz(scenario_id);
  std::vector<AutoEntry> ended;
  {
    std::lock_guard lock(auto_->mu);
    auto_->ended.insert(endedKey(run, scenario));
    for (auto it = auto_->pending.begin(); it != auto_->pending.end();) {
      const AutoEntry& e = it->second;
      if (e.ids.run_id == run && (!scenario || e.ids.scenario_id == scenario)) {
        // A timer that has fired already finds its entry gone and does nothing.
        rt_.timers().cancel(e.timer);
        ended.push_back(std::move(it->second));
        it = auto_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const AutoEntry& e : ended) {
    cancelledNote(e, why);
  }
}

}  // namespace remediation
