#include "remediation/remediation.h"

#include "core/env.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <vector>

namespace remediation {
namespace {

constexpr int64_t kDefaultTTLSeconds = 900;

core::Json errBody(std::string_view message) { return core::jsonMap({{"error", message}}); }

core::Error unauthorized(std::string message) {
  return core::Error(core::ErrorKind::kUnauthorized, std::move(message));
}

// Why an approval cannot take effect on this row, in the order the checks are made; empty
// when it can.
std::optional<Reply> approvalRefusal(const store::ProposalRow& row) {
  if (row.RejectedAt) {
    return Reply{409, errBody("proposal rejected")};
  }
  if (row.ApprovedAt || row.ExecutedAt) {
    return Reply{409, errBody("proposal already approved")};
  }
  if (core::nowUTC() > row.ExpiresAt) {
    return Reply{410, errBody("proposal expired")};
  }
  return std::nullopt;
}

// Why a rejection cannot take effect on this row; empty when the proposal is pending or
// expired unapproved.
std::optional<Reply> rejectionRefusal(const store::ProposalRow& row) {
  if (row.RejectedAt) {
    return Reply{409, errBody("proposal rejected")};
  }
  if (row.ApprovedAt || row.ExecutedAt) {
    return Reply{409, errBody("proposal already approved")};
  }
  return std::nullopt;
}

}  // namespace

Remediation::Remediation(Settings settings, store::Store& store, ActionExecutor& executor,
                         metrics::CounterFamily& actions, CurrentRun current,
                         core::TimerService& timers)
    : settings_(std::move(settings)),
      store_(store),
      executor_(executor),
      actions_(actions),
      current_(std::move(current)),
      timers_(timers),
      lifetime_(core::Context::background().withCancel()),
      auto_(std::make_shared<AutoState>()) {}

Remediation::~Remediation() {
  std::vector<core::TimerService::Id> ids;
  {
    std::lock_guard lock(auto_->mu);
    auto_->stopping = true;
    for (const auto& [key, id] : auto_->timers) {
      ids.push_back(id);
    }
    auto_->timers.clear();
  }
  for (core::TimerService::Id id : ids) {
    timers_.cancel(id);
  }
  lifetime_.cancel();
  std::unique_lock lock(auto_->mu);
  auto_->cv.wait(lock, [this] { return auto_->running == 0; });
}

size_t Remediation::pendingAutoApprovals() const {
  std::lock_guard lock(auto_->mu);
  return auto_->timers.size();
}

core::Context Remediation::recordCtx() const {
  return core::Context::background().withTimeout(settings_.record_timeout);
}

void Remediation::event(const Ids& ids, const std::string& kind, const std::string& actor,
                        const core::Json& payload) {
  store_.Event(recordCtx(), ids.run_id, ids.scenario_id, kind, actor, payload);
}

// ---- proposals ------------------------------------------------------------------------

Reply Remediation::propose(const core::Context& ctx, ProposalRequest req) {
  if (catalogEntry(req.ActionID) == nullptr) {
    return {400, errBody("action_id not in the catalogue")};
  }
  // A proposal that names no run belongs to the active run and its current scenario.
  if (auto cur = current_(); cur && req.RunID.empty()) {
    req.RunID = cur->RunID;
    if (!cur->ScenarioID.empty()) {
      req.ScenarioID = cur->ScenarioID;
    }
  }
  const std::string token = newProposalToken();
  const int64_t ttl_s = req.TTLSeconds > 0 ? req.TTLSeconds : kDefaultTTLSeconds;
  const Ids ids{store::nz(req.RunID), store::nz(req.ScenarioID)};
  if (auto st = store_.InsertProposal(ctx, token, ids.run_id, ids.scenario_id, req.ActionID,
                                      req.Target, core::secondsDuration(ttl_s));
      !st) {
    return {500, errBody(st.error().message())};
  }
  event(ids, "proposal", "ai",
        core::jsonMap({{"action_id", req.ActionID},
                       {"diagnosis", req.Diagnosis},
                       {"target", req.Target},
                       {"token_suffix", tokenSuffix(token)}}));
  if (req.Approved) {
    const std::string by = req.ApprovedBy.empty() ? "unspecified" : req.ApprovedBy;
    // A failed approval at creation is not reported; the proposal stays pending.
    (void)store_.ApproveProposal(ctx, token, by);
    event(ids, "approval", by,
          core::jsonMap({{"action_id", req.ActionID}, {"token_suffix", tokenSuffix(token)}}));
  } else if (auto cur = current_();
             cur && cur->AutoApproveAfter > core::Duration::zero() && req.RunID == cur->RunID) {
    scheduleAutoApproval(token, req, cur->AutoApproveAfter);
  }
  return {201, core::jsonMap({{"approved", req.Approved},
                              {"expires_in_s", static_cast<double>(ttl_s)},
                              {"token", token}})};
}

Reply Remediation::getProposal(const core::Context& ctx, const std::string& token) {
  auto row = store_.GetProposal(ctx, token);
  if (!row) {
    return {404, errBody("unknown proposal")};
  }
  return {200, core::jsonMap({{"token", row->Token},
                              {"run_id", core::optJSON(row->RunID)},
                              {"scenario_id", core::optJSON(row->ScenarioID)},
                              {"action_id", row->ActionID},
                              {"approved", row->ApprovedAt.has_value()},
                              {"approved_at", core::optTimeJSON(row->ApprovedAt)},
                              {"approved_by", core::optJSON(row->ApprovedBy)},
                              {"executed", row->ExecutedAt.has_value()},
                              {"executed_at", core::optTimeJSON(row->ExecutedAt)},
                              {"expires_at", core::timeJSON(row->ExpiresAt)}})};
}

Reply Remediation::approve(const core::Context& ctx, const std::string& token, std::string by) {
  if (by.empty()) {
    by = "unspecified";
  }
  auto row = store_.GetProposal(ctx, token);
  if (!row) {
    return {404, errBody("unknown proposal")};
  }
  if (auto refusal = approvalRefusal(*row)) {
    return *refusal;
  }
  auto approved = store_.TryApproveProposal(ctx, token, by);
  if (!approved) {
    return {500, errBody(approved.error().message())};
  }
  if (!*approved) {
    // A rejection, another approval or the auto-approval came between the lookup and the
    // update; answer with what holds now.
    auto now = store_.GetProposal(ctx, token);
    if (now && now->RejectedAt) {
      return {409, errBody("proposal rejected")};
    }
    return {409, errBody("proposal already approved")};
  }
  event({row->RunID, row->ScenarioID}, "approval", by,
        core::jsonMap({{"action_id", row->ActionID}, {"token_suffix", tokenSuffix(token)}}));
  return {200, core::jsonMap({{"approved", true}, {"approved_by", by}, {"token", token}})};
}

Reply Remediation::reject(const core::Context& ctx, const std::string& token,
                          const std::string& rejected_by, const std::string& reason) {
  auto row = store_.GetProposal(ctx, token);
  if (!row) {
    return {404, errBody("unknown proposal")};
  }
  if (auto refusal = rejectionRefusal(*row)) {
    return *refusal;
  }
  auto rejected = store_.TryRejectProposal(ctx, token);
  if (!rejected) {
    return {500, errBody(rejected.error().message())};
  }
  if (!*rejected) {
    auto now = store_.GetProposal(ctx, token);
    if (now && now->RejectedAt) {
      return {409, errBody("proposal rejected")};
    }
    return {409, errBody("proposal already approved")};
  }
  event({row->RunID, row->ScenarioID}, "note", rejected_by,
        core::jsonMap({{"action_id", row->ActionID},
                       {"reason", reason},
                       {"rejected", true},
                       {"token_suffix", tokenSuffix(token)}}));
  return {200, core::jsonMap({{"rejected", true}, {"token", token}})};
}

// ---- execution ------------------------------------------------------------------------

core::Result<std::string> Remediation::authorize(const core::Context& ctx,
                                                 const ActionRequest& req) {
  if (req.Token.empty()) {
    return std::unexpected(unauthorized("token required"));
  }
  if (auto human = core::readFileTrim(settings_.human_token_file);
      human && core::constantTimeEquals(req.Token, *human)) {
    return kActorHuman;
  }
  auto row = store_.GetProposal(ctx, req.Token);
  if (!row) {
    return std::unexpected(unauthorized("invalid token"));
  }
  if (row->RejectedAt) {
    return std::unexpected(unauthorized("proposal rejected"));
  }
  if (!row->ApprovedAt) {
    return std::unexpected(unauthorized("proposal not approved"));
  }
  if (row->ExecutedAt) {
    return std::unexpected(unauthorized("proposal already executed"));
  }
  if (core::nowUTC() > row->ExpiresAt) {
    return std::unexpected(unauthorized("proposal expired"));
  }
  if (row->ActionID != req.ActionID) {
    return std::unexpected(unauthorized(
        fmt::format("token was approved for {}, not {}", row->ActionID, req.ActionID)));
  }
  return kActorAIApproved;
}

Reply Remediation::execute(const core::Context& ctx, ActionRequest req) {
  const CatalogEntry* entry = catalogEntry(req.ActionID);
  if (entry == nullptr) {
    return {400, errBody("action_id " + core::quote(req.ActionID) + " is not in the catalogue")};
  }
  auto actor = authorize(ctx, req);
  if (!actor) {
    return {401, errBody(actor.error().message())};
  }
  if (*actor == kActorAIApproved) {
    // authorize read the proposal before the action; the claim is what makes the token good
    // for one execution only. It is the executed mark, so it is written on a context of its
    // own and stays whatever becomes of the action.
    auto claimed = store_.ClaimApprovedProposal(recordCtx(), req.Token);
    if (!claimed) {
      return {500, errBody(claimed.error().message())};
    }
    if (!*claimed) {
      auto again = authorize(ctx, req);
      return {401, errBody(again ? "proposal already executed" : again.error().message())};
    }
  }
  Ids ids{store::nz(req.RunID), store::nz(req.ScenarioID)};
  if (auto cur = current_(); cur && req.RunID.empty()) {
    ids.run_id = cur->RunID;
    if (!cur->ScenarioID.empty()) {
      ids.scenario_id = cur->ScenarioID;
    }
  }
  return carryOut(*entry, *actor, ids, req.Target, req.Note);
}

Reply Remediation::carryOut(const CatalogEntry& entry, const std::string& actor, const Ids& ids,
                            const core::Json& target, const std::string& note) {
  const std::string action_id(entry.ActionID);
  if (!entry.Exec) {
    event(ids, "action", actor,
          core::jsonMap({{"action_id", action_id},
                         {"layer", entry.Layer},
                         {"note", note},
                         {"recorded_only", true},
                         {"target", target}}));
    actions_.inc({action_id, actor, "recorded"});
    return {202, core::jsonMap({{"action_id", action_id},
                                {"layer", entry.Layer},
                                {"note",
                                 "not executed by the harness (platform-internal or "
                                 "human-only); recorded in events"},
                                {"recorded_only", true}})};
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
  if (!out.status) {
    return {500, core::jsonMap({{"action_id", action_id},
                                {"actor", actor},
                                {"error", error},
                                {"result", out.result}})};
  }
  return {200, core::jsonMap({{"action_id", action_id}, {"actor", actor}, {"result", out.result}})};
}

// ---- auto-approval --------------------------------------------------------------------

void Remediation::scheduleAutoApproval(const std::string& token, const ProposalRequest& req,
                                       core::Duration delay) {
  std::shared_ptr<AutoState> st = auto_;
  std::lock_guard lock(st->mu);
  if (st->stopping) {
    return;
  }
  const uint64_t key = ++st->next_key;
  // One pending timer entry per proposal; nothing sleeps while the delay runs. The entry
  // is registered under the lock, so the callback (which takes the lock first) always
  // finds it.
  core::TimerService::Id id = timers_.after(delay, [this, st, key, token, req, delay] {
    {
      std::lock_guard l(st->mu);
      if (st->stopping) {
        return;
      }
      st->timers.erase(key);
      ++st->running;
    }
    autoApprove(token, req, delay);
    {
      std::lock_guard l(st->mu);
      --st->running;
    }
    st->cv.notify_all();
  });
  st->timers.emplace(key, id);
}

void Remediation::autoApprove(const std::string& token, const ProposalRequest& req,
                              core::Duration delay) {
  const core::Context ctx = lifetime_.withTimeout(settings_.action_timeout);
  auto row = store_.GetProposal(ctx, token);
  if (!row) {
    return;
  }
  // Approves and marks executed in one update, only while the proposal is still pending:
  // a human decision or the expiry that came first makes this change nothing.
  auto claimed = store_.ClaimProposal(ctx, token, "auto");
  if (!claimed || !*claimed) {
    return;
  }
  const Ids ids{row->RunID, row->ScenarioID};
  event(ids, "approval", "auto",
        core::jsonMap({{"action_id", row->ActionID},
                       {"auto_approve_after_s", core::seconds(delay)},
                       {"token_suffix", tokenSuffix(token)}}));
  const CatalogEntry* entry = catalogEntry(row->ActionID);
  if (entry == nullptr) {
    return;
  }
  (void)carryOut(*entry, kActorAIApproved, ids, req.Target, kAutoApproveNote);
}

}  // namespace remediation
