#include "store/schema.h"

namespace store {

// Columns added after a table's first version are added by the ALTER statements right
// after its CREATE, so fresh tables and upgraded ones end up with the same column order.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  run_id text PRIMARY KEY,
  campaign text NOT NULL,
  started_at timestamptz NOT NULL DEFAULT now(),
  finished_at timestamptz,
  drift_before int,
  drift_after int,
  git_sha text,
  status text NOT NULL DEFAULT 'running',
  notes text
);
ALTER TABLE runs ADD COLUMN IF NOT EXISTS model text; -- model requested for the run's AI diagnoses (campaign-level model selection)
ALTER TABLE runs ADD COLUMN IF NOT EXISTS auto_approve_after_s int; -- measurement mode: the harness itself approves and executes layer-2 proposals after this many seconds
ALTER TABLE runs ADD COLUMN IF NOT EXISTS scenario_hashes jsonb; -- hash of each scenario of the run as loaded when it started, by scenario id; recovery after a restart compares them with the scenarios loaded then
ALTER TABLE runs ADD COLUMN IF NOT EXISTS skip_revert boolean; -- the run's skip_revert, so that recovery after a restart reverts only what the run would have
ALTER TABLE runs ADD COLUMN IF NOT EXISTS owner text; -- the instance whose lease the run is under; null once no instance holds it
ALTER TABLE runs ADD COLUMN IF NOT EXISTS epoch bigint NOT NULL DEFAULT 0; -- incremented by every takeover; every act on the platform and every verdict is fenced by it
ALTER TABLE runs ADD COLUMN IF NOT EXISTS lease_until timestamptz; -- the owner's lease ends then (database clock) unless renewed
ALTER TABLE runs ADD COLUMN IF NOT EXISTS renewed_at timestamptz; -- the owner's last renewal (database clock), compared with the server's start
ALTER TABLE runs ADD COLUMN IF NOT EXISTS baseline_s double precision; -- the timing the run executed with, in seconds (the request's values or the service's defaults); null for a run recorded without it
ALTER TABLE runs ADD COLUMN IF NOT EXISTS min_observe_s double precision;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS observe_timeout_s double precision;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS judge_every_s double precision; -- the time between two SLO evaluations
ALTER TABLE runs ADD COLUMN IF NOT EXISTS shadow boolean; -- true for a shadow run: proposals are recorded, scored and approved but never carried out; null for a live run
ALTER TABLE runs ADD COLUMN IF NOT EXISTS objectives text; -- the objectives the run was judged by, as JSON: source, sha256 of the file (null for the built-in set), names; null for a run recorded without it
CREATE TABLE IF NOT EXISTS scenarios (
  scenario_id text PRIMARY KEY,
  path text NOT NULL,
  asset text NOT NULL,
  expected_layer int NOT NULL,
  ground_truth_label text NOT NULL,
  ground_truth_action text NOT NULL,
  injection_spec jsonb NOT NULL
);
CREATE TABLE IF NOT EXISTS injections (
  id bigserial PRIMARY KEY,
  run_id text NOT NULL REFERENCES runs(run_id),
  scenario_id text NOT NULL,
  t_inject timestamptz,
  t_clear timestamptz,
  method text NOT NULL,
  params jsonb NOT NULL DEFAULT '{}'::jsonb
);
ALTER TABLE injections ADD COLUMN IF NOT EXISTS epoch bigint; -- the run's epoch under which the fault was injected
ALTER TABLE injections ADD COLUMN IF NOT EXISTS revert_error text; -- the last failed revert's error; null once a revert succeeded or none failed
ALTER TABLE injections ADD COLUMN IF NOT EXISTS revert_failed_at timestamptz; -- when a revert first failed; the fault may be live since the injection
ALTER TABLE injections ADD COLUMN IF NOT EXISTS revert_attempts int NOT NULL DEFAULT 0; -- failed reverts so far
ALTER TABLE injections ADD COLUMN IF NOT EXISTS revert_next_at timestamptz; -- no retry of a failed revert before then
ALTER TABLE injections ADD COLUMN IF NOT EXISTS cleared_by text; -- set when an operator cleared the injection by hand instead of a revert
CREATE INDEX IF NOT EXISTS injections_open_idx ON injections (run_id) WHERE t_clear IS NULL;
CREATE TABLE IF NOT EXISTS events (
  id bigserial PRIMARY KEY,
  run_id text,
  scenario_id text,
  ts timestamptz NOT NULL DEFAULT now(),
  kind text NOT NULL, -- alert, diagnosis, proposal, approval, action, recovered, timeout, misjudge, note
  actor text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX IF NOT EXISTS events_run_idx ON events (run_id, scenario_id, ts);
CREATE TABLE IF NOT EXISTS verdicts (
  id bigserial PRIMARY KEY,
  run_id text NOT NULL REFERENCES runs(run_id),
  scenario_id text NOT NULL,
  layer_actual int,
  recovered boolean NOT NULL,
  mttd_s double precision,
  mtta_s double precision,
  mttr_s double precision,
  diagnosis_score double precision,
  action_match boolean,
  misjudge_count int NOT NULL DEFAULT 0,
  notes text,
  created_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS ttr_s double precision; -- seconds from the start of the inject step until the service's short-window signals stayed healthy; null when never impaired, not restored or not measured
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS impaired_from timestamptz; -- the first step at which a short-window signal failed its objective
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS restored_at timestamptz; -- the first step of the healthy run that lasted to the end of the observation
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS proposal_s double precision; -- seconds from the injection to the scenario's first proposal
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS proposal_action text; -- the first proposal's action
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS proposal_match boolean; -- whether that action is the scenario's expected one
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS proposal_approved_s double precision; -- seconds from the injection to its approval, or in a shadow run to when auto-approval would have fired
ALTER TABLE verdicts ADD COLUMN IF NOT EXISTS recovered_before_approval boolean; -- whether the objectives had recovered by then
CREATE TABLE IF NOT EXISTS proposals (
  token text PRIMARY KEY,
  run_id text,
  scenario_id text,
  action_id text NOT NULL,
  target jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  approved_at timestamptz,
  approved_by text,
  executed_at timestamptz,
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS events_proposal_idx ON events ((payload->>'token_suffix')) WHERE kind = 'proposal';
ALTER TABLE proposals ADD COLUMN IF NOT EXISTS rejected_at timestamptz; -- set by POST /proposals/{token}/reject; a rejected proposal can no longer be approved or executed
)sql";

}  // namespace store
