#pragma once
// The agent cycle: one step of sensing, diagnosing, deciding and recording.
// A cycle scans the watched usage files (scanner.h), refreshes today's
// summary when the scan stored events, runs six analyses in parallel on a
// pool of five threads (each with its own store connection) while the
// cycle's own thread checks the alert rules, cross-checks the waste
// findings, asks the action plan for executable actions and records
// everything in one row of agent_runs, from "running" to "ok" or "error".
//
// One cycle at a time: begin_run checks for a running row and inserts the
// new one under one process-wide lock and in one write transaction, so two
// requests, or a request and the scheduler, never start two cycles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::agent {

inline constexpr const char* DEFAULT_AUTO_ENABLED = "true";
inline constexpr const char* DEFAULT_INTERVAL_SECONDS = "300";
inline constexpr std::int64_t DEAD_MODEL_INACTIVE_DAYS = 30;

// ABACOR_DISABLE_AUTOSCAN, trimmed and in lower case, is "1", "true" or "yes".
bool autoscan_disabled();

// Makes sure the store exists, inserts the setting defaults where absent
// and inserts a "running" row with `trigger`; returns its id. With
// `only_when_idle`, nothing is inserted (nullopt) when a run row is running.
std::optional<std::int64_t> begin_run(const std::string& trigger, bool only_when_idle);

// Steps two to eight of the cycle for the run row `run_id`: scan, analyses,
// cross-check, action plan, the row's final update. A failure ends the row
// as "error" with the failure's message and is then thrown on. Returns
// {run_id, status "ok", trigger, summary, events_ingested, diagnoses_count,
// actions, findings}.
Json finish_run(std::int64_t run_id, const std::string& trigger);

// A whole cycle: begin_run without the running check, then finish_run.
Json run_agent_cycle(const std::string& trigger = "manual");

// Whether any agent_runs row has status "running".
bool is_agent_running();

// {auto_enabled, interval_seconds (as stored), is_running, watch, last_run,
// runs_today, pending_actions}. Reads only; an absent setting reads as its
// default.
Json get_agent_status();

// The Markdown report of the run `run_id` (whatever its status) or, without
// one (or 0), of the latest "ok" run; the three-line no-run report when
// there is no such run.
std::string build_markdown_report(std::optional<std::int64_t> run_id = std::nullopt);

// The latest run with status "ok" as {id, started_at, summary, actions_json}
// or nullopt.
struct OkRun {
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> summary;
  std::optional<std::string> actions_json;
};
std::optional<OkRun> latest_ok_run();

// The stored action list of a run: the parsed actions_json when it is a list,
// else [] (null or unparseable).
Json parse_actions(const std::optional<std::string>& actions_json);

// Run list items {id, started_at, finished_at, status, trigger,
// events_ingested, summary, error}, newest first: at most `limit` (capped at
// 50), none for 0, every run for a negative limit.
Json list_runs(std::int64_t limit);

// Stores each given setting ("true"/"false"; the interval clamped to
// 60..3600) in one transaction.
void save_agent_config(std::optional<bool> auto_enabled, std::optional<std::int64_t> interval_seconds);

// The one-line summary of a cycle: files that stored events, events stored,
// diagnoses kept, then the fired alerts (those of a rule whose name holds
// "死模型" not counted) and the actions when there are any, joined by "；".
std::string cycle_summary_text(std::size_t files, std::int64_t ingested, std::size_t diagnoses,
                               const Json& fired_alerts, std::size_t actions);

// Tokens and cost (CNY) of the catalogue's models per region:
// {domestic: {tokens, cost_cny}, international: {...}, value_ratio}, where
// value_ratio is the international cost over the domestic one (1 decimal)
// or null when the domestic cost is 0; null when both buckets hold no token.
// Models the catalogue does not know are left out.
Json regional_summary(Db& db);

// A stored setting read as a whole number (surrounding blanks allowed), or
// nullopt; the status and the timer read the interval this one way.
std::optional<std::int64_t> stored_whole_number(std::string_view text);

// The interval as the scheduler uses it: clamped to 60..3600.
std::int64_t clamp_interval(std::int64_t seconds);

}  // namespace abacor::agent
