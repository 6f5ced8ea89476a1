/*
 * Runs one agent cycle and keeps its record in the agent_runs table. begin_run() inserts a row
 * with status 'running'; finish_run() then scans, syncs, analyses, builds the action plan and
 * turns that row into 'ok' with its results or into 'error' with a message. The steps hand data on
 * as Json and open their own connections, so the row's id is what ties them together. The status,
 * list and report functions read the same rows back, and the agent's two settings live beside them
 * in agent_config.
 */
#include "abacor/agent/cycle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "abacor/agent/action_plan.h"
#include "abacor/agent/scanner.h"
#include "abacor/sync/otlp_export.h"
#include "abacor/sync/sync_folder.h"
#include "abacor/analysis/alerts.h"
#include "abacor/analysis/diagnostics.h"
#include "abacor/catalogue/vendors.h"
#include "abacor/ingest/event_store.h"
#include "abacor/log.h"
#include "abacor/optimizer/rules.h"
#include "abacor/optimizer/savings.h"
#include "abacor/pricing/cost.h"
#include "abacor/pricing/effective_pricing.h"
#include "abacor/store/connection.h"
#include "abacor/store/store_errors.h"
#include "abacor/store/rows.h"
#include "abacor/store/schema.h"
#include "abacor/util/numbers.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"
#include "abacor/views/event_groups.h"

namespace abacor::agent {

namespace {

// One fewer than the six tasks of run_parallel_analysis(), so the last task waits for the first
// worker that comes free.
constexpr std::size_t ANALYSIS_WORKERS = 5;
// Caps a positive limit passed to list_runs(); a negative one is not capped.
constexpr std::int64_t MAX_LISTED_RUNS = 50;
// Both interval bounds are in seconds and are applied by clamp_interval() before an interval is
// stored.
constexpr std::int64_t MIN_INTERVAL = 60;
constexpr std::int64_t MAX_INTERVAL = 3600;

// Held from the running check until the new row is inserted.
std::mutex& begin_mutex() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex m;
  return m;
}


// Keeps five members of the batch estimate. at() throws when one is missing, which fails the cycle
// instead of storing a partial summary.
Json fetch_optimize_summary(Db& db) {
  const Json all = optimizer::estimate_batch_savings(db).to_json();
  Json out = Json::object();
  for (const char* key : {"total_before", "total_after", "savings_pct", "savings_cny", "by_rule"}) {
    out[key] = all.at(key);
  }
  return out;
}

// Regroups the flat savings estimate into nested members under new names, for example
// output_tokens_saved becomes rtk_compression.tokens_saved. The result feeds the action plan and
// is not stored in the findings.
Json fetch_roi_summary(Db& db) {
  const Json s = optimizer::estimate_savings(db);
  return Json{{"potential_savings",
               {{"total_savings_cny", s.at("total_savings_cny")},
                {"savings_pct", s.at("savings_pct")},
                {"total_cost_cny", s.at("total_cost_cny")},
                {"rtk_compression",
                 {{"tokens_saved", s.at("output_tokens_saved")},
                  {"cost_saved_cny", s.at("output_savings_cny")}}},
                {"cache_optimization",
                 {{"tokens_saved", s.at("cache_tokens_saved")},
                  {"cost_saved_cny", s.at("cache_savings_cny")}}}}}};
}

// The order of the first six members matters: run_parallel_analysis() fills the struct by position
// from its task results.
struct Analyses {
  Json diagnoses, dead_models, lifecycle, optimize, roi, regional;
  Json fired_alerts;
};

// Six analyses on a pool of five threads, each on a connection of its own,
// while this thread checks the alert rules on another. The pool is drained
// before anything is thrown: a failed analysis fails the cycle, only the
// regional summary turns its own failure into null.
Analyses run_parallel_analysis() {
  using Task = std::function<Json(Db&)>;
  // A task's index is also the index of its slot in `results` and `errors`, so a reordering here
  // must be repeated in the Analyses built at the end.
  const std::array<Task, 6> tasks = {
      [](Db& db) { return analysis::collect_waste_diagnoses(db); },
      [](Db& db) { return analysis::collect_dead_model_diagnoses(db, DEAD_MODEL_INACTIVE_DAYS); },
      [](Db& db) { return analysis::collect_model_lifecycle_summary(db); },
      [](Db& db) { return fetch_optimize_summary(db); },
      [](Db& db) { return fetch_roi_summary(db); },
      [](Db& db) -> Json {
        // This covers the summary alone. The worker opens the task's connection before this try,
        // so a failure to open it still fails the cycle.
        try {
          return regional_summary(db);
        } catch (const std::exception& e) {
          log::get("abacor.agent")->warn("Regional summary failed: {}", e.what());
          return nullptr;
        }
      },
  };
  std::array<Json, 6> results;
  std::array<std::exception_ptr, 6> errors;
  std::exception_ptr alert_error;
  Json fired;
  {
    // Declared before the pool so that it is destroyed after it: the jthreads join in their
    // destructors and use the counter until then.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    pool.reserve(ANALYSIS_WORKERS);
    for (std::size_t w = 0; w < ANALYSIS_WORKERS; ++w) {
      pool.emplace_back([&] {
        // next++ hands every index to exactly one worker, so the result slots need no lock. With
        // five workers the first claims are 0 to 4, the next is 5, and any claim of 6 or more ends
        // its worker's loop.
        for (std::size_t k = next++; k < tasks.size(); k = next++) {
          try {
            Db db = get_db();
            results[k] = tasks[k](db);
          } catch (...) {
            // An exception that left the thread function would terminate the process, so it is
            // kept here and rethrown on the calling thread after the join.
            errors[k] = std::current_exception();
          }
        }
      });
    }
    try {
      Db db = get_db();
      // Runs before the check so that the default rules are there to be checked in the same cycle.
      analysis::ensure_default_rules(db);
      fired = analysis::check_all_alerts(db);
    } catch (...) {
      alert_error = std::current_exception();
    }
  }  // the pool joins here, without a time limit
  // When several analyses failed, the one with the lowest index is thrown and the others are
  // dropped; an alert failure comes up only if no analysis failed.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  if (alert_error) std::rethrow_exception(alert_error);
  return Analyses{std::move(results[0]), std::move(results[1]), std::move(results[2]),
                  std::move(results[3]), std::move(results[4]), std::move(results[5]),
                  std::move(fired)};
}

// Stands in for a scan result when scanning is disabled. finish_run() reads "ingested" and "files"
// with at(), so both must be present here.
Json disabled_scan_stub() {
  return Json{{"ingested", 0},
              {"files", Json::array()},
              {"skipped_unchanged", 0},
              {"pending_files", 0},
              {"disabled", true}};
}

// Uses a new connection and transaction, independent of whatever step failed. An exception here is
// logged and not passed on, so the caller can still rethrow the error that ended the run.
void record_failure(std::int64_t run_id, const std::string& message) {
  try {
    Db db = get_db();
    WriteTransaction tx(db);
    SQLite::Statement q(db,
                        "UPDATE agent_runs SET finished_at = ?, status = 'error', error = ? "
                        "WHERE id = ?");
    q.bind(1, utc_now_iso_micro());
    q.bind(2, message);
    q.bind(3, run_id);
    q.exec();
    tx.commit();
  } catch (const std::exception& e) {
    log::get("abacor.agent")->error("Agent run {} could not be marked failed: {}", run_id, e.what());
  }
}

// A stored JSON value as the report prints it: texts as they are, numbers as
// stored, null and absent as nothing.
std::string plain(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_number_float()) return float_text(value.get<double>());
  return value.dump();
}

// Gives an empty text for a missing member or a value that is not an object, so a report over
// oddly shaped stored JSON still prints.
std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it == object.end() ? "" : plain(*it);
}

// A count with comma thousands separators; a fractional value keeps its
// fraction after the grouped whole part.
std::string grouped(const Json& value) {
  // Integers take the short way: 1234567 becomes "1,234,567". Below, null prints as "0" and other
  // values that are not numbers print as plain() gives them.
  if (value.is_number_integer()) return thousands(value.get<std::int64_t>());
  if (!value.is_number_float()) return value.is_null() ? "0" : plain(value);
  const std::string text = float_text(value.get<double>());
  // Finds exponents, "inf" and "nan", whose texts have no plain whole part to group; they are
  // returned as they are.
  if (text.find_first_of("eni") != std::string::npos) return text;
  const std::size_t dot = text.find('.');
  // For 12345.5 the whole part is "12345", grouped to "12,345", and ".5" is appended again at the
  // end. Without a dot, substr(0, npos) takes the whole text.
  const std::string whole = text.substr(0, dot);
  std::int64_t n = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), n);
  std::string out = thousands(n);
  // "-0" parses to the integer 0 and would lose its sign, so -0.5 would print as "0.5".
  if (whole == "-0") out = "-0";
  return out + (dot == std::string::npos ? "" : text.substr(dot));
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Reads columns by position in the order of RUN_ITEM_COLUMNS; a query may append further columns
// after these eight, as get_agent_status() does with column 8.
Json run_item(SQLite::Statement& q) {
  return Json{{"id", q.getColumn(0).getInt64()},
              {"started_at", json_or_null(column_text(q, 1))},
              {"finished_at", json_or_null(column_text(q, 2))},
              {"status", json_or_null(column_text(q, 3))},
              {"trigger", json_or_null(column_text(q, 4))},
              {"events_ingested", q.getColumn(5).isNull() ? Json() : Json(q.getColumn(5).getInt64())},
              {"summary", json_or_null(column_text(q, 6))},
              {"error", json_or_null(column_text(q, 7))}};
}

// The order is fixed by run_item(); a column added in the middle would shift every later one
// there.
constexpr const char* RUN_ITEM_COLUMNS =
    "id, started_at, finished_at, status, trigger, events_ingested, summary, error";

const char* const NO_RUN_REPORT =
    "# Abacor Agent 周报\n\n暂无 Agent 运行记录。请先执行「立即运行」。";

}  // namespace

// Sums tokens and cost over the stored events by the region of their model. Events without a
// model, or with one that get_model_info() does not know, count in neither bucket. Returns null
// when both token sums are zero.
Json regional_summary(Db& db) {
  const PricingSettings settings = load_pricing_settings(&db);
  double cost[2] = {0.0, 0.0};
  std::int64_t tokens[2] = {0, 0};
  for (const views::ModelUsage& usage : views::usage_by_model(views::read_event_groups(db))) {
    if (!usage.model) continue;
    const auto info = get_model_info(*usage.model, settings);
    if (!info) continue;
    // Any region other than "domestic" counts as international.
    const int bucket = info->region == "domestic" ? 0 : 1;
    tokens[bucket] += usage.ti + usage.t_out;
    cost[bucket] += cost_breakdown(usage.ti, usage.t_out, *usage.model, {}, settings).cost_cny;
  }
  if (tokens[0] == 0 && tokens[1] == 0) return nullptr;
  Json ratio = nullptr;
  // International cost divided by domestic cost, and null when the domestic cost is zero. The
  // floor of 0.001 bounds the quotient for tiny costs: 1.0 against 0.0005 gives 1000 before
  // rounding, not 2000.
  if (cost[0] > 0) ratio = round_half_even(cost[1] / std::max(cost[0], 0.001), 1);
  return Json{{"domestic", {{"tokens", tokens[0]}, {"cost_cny", cost[0]}}},
              {"international", {{"tokens", tokens[1]}, {"cost_cny", cost[1]}}},
              {"value_ratio", ratio}};
}

// Builds the one-line summary stored with the run. Files, events and diagnoses are always named,
// even when zero; the alert and action parts appear only when their count is above zero.
std::string cycle_summary_text(std::size_t files, std::int64_t ingested, std::size_t diagnoses,
                         const Json& fired_alerts, std::size_t actions) {
  std::string text = "扫描 ";
  text += std::to_string(files);
  text += " 个文件，新增 ";
  text += std::to_string(ingested);
  text += " 条事件；发现 ";
  text += std::to_string(diagnoses);
  text += " 项浪费模式";
  std::size_t alerts = 0;
  for (const Json& alert : fired_alerts) {
    const auto name = alert.find("rule_name");
    // Alerts whose rule name contains this text are left out of the count; an alert without a rule
    // name, or with one that is not a string, is counted.
    const bool dead_model_rule = name != alert.end() && name->is_string() &&
                                 name->get_ref<const std::string&>().find("死模型") != std::string::npos;
    if (!dead_model_rule) ++alerts;
  }
  if (alerts > 0) {
    text += "；触发 ";
    text += std::to_string(alerts);
    text += " 条告警";
  }
  if (actions > 0) {
    text += "；生成 ";
    text += std::to_string(actions);
    text += " 条可执行行动";
  }
  return text;
}

// Accepts a text only when the whole of it is one number: "+300" gives 300, while "300s", "3.5"
// and an empty text give nullopt.
std::optional<std::int64_t> stored_whole_number(std::string_view text) {
  text = trim(text);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for 64 bits sets ec; an `end` short of the last character means that
  // something followed the digits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Reads the environment on each call. Unset, or set to anything but 1, true or yes in any letter
// case, it leaves scanning on.
bool autoscan_disabled() {
  const char* value = std::getenv("ABACOR_DISABLE_AUTOSCAN");
  if (value == nullptr) return false;
  const std::string v = to_lower(trim(value));
  return v == "1" || v == "true" || v == "yes";
}

// For example, 10 becomes 60, 300 stays and 7200 becomes 3600.
std::int64_t clamp_interval(std::int64_t seconds) {
  return std::clamp(seconds, MIN_INTERVAL, MAX_INTERVAL);
}

// Inserts the 'running' row and returns its id for finish_run(). The mutex keeps two threads of
// this process from both finding no running row and both inserting one.
std::optional<std::int64_t> begin_run(const std::string& trigger, bool only_when_idle) {
  std::lock_guard lock(begin_mutex());
  init_db();
  Db db = get_db();
  WriteTransaction tx(db);
  // With only_when_idle a running row makes the call return nullopt before anything is inserted;
  // without it a new run is added beside the running one.
  if (only_when_idle) {
    SQLite::Statement running(db, "SELECT 1 FROM agent_runs WHERE status = 'running' LIMIT 1");
    if (running.executeStep()) return std::nullopt;
  }
  // OR IGNORE leaves values already saved as they are and fills in just the missing ones.
  db.exec("INSERT OR IGNORE INTO agent_config (key, value) VALUES ('auto_enabled', 'true'), "
          "('interval_seconds', '300')");
  SQLite::Statement insert(db,
                           "INSERT INTO agent_runs (started_at, status, trigger) "
                           "VALUES (?, 'running', ?)");
  insert.bind(1, utc_now_iso_micro());
  insert.bind(2, trigger);
  insert.exec();
  // SQLite keeps the last rowid per connection, so it must be read on this one, before any other
  // insert here.
  const std::int64_t id = db.getLastInsertRowid();
  tx.commit();
  return id;
}

// Carries the run begun under `run_id` to its end. Each database step here opens a connection for
// its own block, so this function holds none while the analyses run. Any exception marks the row
// as failed and is then passed on to the caller.
Json finish_run(std::int64_t run_id, const std::string& trigger) {
  try {
    Json scan;
    // Disabling the scan also skips the summary refresh and the sync; the analyses still run over
    // the events already stored.
    if (autoscan_disabled()) {
      scan = disabled_scan_stub();
    } else {
      const ScanResult result = scan_and_ingest();
      scan = result.to_json();
      if (result.ingested > 0) ingest::regenerate_summary_public(false);
      sync::run_sync();  // this device's new segments out, the others' in
    }
    sync::wake_otlp_exporter();  // sends in the background, never waited for
    const std::int64_t ingested = scan.at("ingested").get<std::int64_t>();
    const std::size_t files = scan.at("files").size();

    // Comes after the scan so that the analyses' new connections read the events it has just
    // stored.
    Analyses a = run_parallel_analysis();

    Json verification;
    std::int64_t total_events = 0;
    {
      Db db = get_db();
      verification = analysis::verify_findings(db, a.diagnoses);
      // The alternate diagnoses replace the first ones before the plan, the summary text and the
      // findings are made, so these three agree. Without alternates the list becomes empty.
      if (verification.value("status", "") == "AMBIGUOUS") {
        a.diagnoses = verification.value("alternate_diagnoses", Json::array());
      }
    }
    const Json actions = build_action_plan(a.diagnoses, a.optimize, a.roi, a.regional,
                                           a.dead_models, a.fired_alerts);
    {
      Db db = get_db();
      SQLite::Statement count(db, "SELECT COUNT(*) FROM events");
      // COUNT(*) yields exactly one row even for an empty table, so the step's result needs no
      // check.
      count.executeStep();
      total_events = count.getColumn(0).getInt64();
    }

    // Must stay above the building of `findings`, which moves fired_alerts away.
    const std::string summary =
        cycle_summary_text(files, ingested, a.diagnoses.size(), a.fired_alerts, actions.size());
    const std::size_t diagnoses_count = a.diagnoses.size();
    // Diagnoses and optimize are copied, while the scan and the later analyses are moved and must
    // not be read from here on. The ROI and regional results are not included.
    Json findings{{"diagnoses", a.diagnoses},
                  {"optimize", a.optimize},
                  {"scan", std::move(scan)},
                  {"total_events", total_events},
                  {"summary_refresh", "incremental_today"},
                  {"summary_full_rebuild", "regenerate_summary_full()"},
                  {"dead_models", std::move(a.dead_models)},
                  {"lifecycle", std::move(a.lifecycle)},
                  {"fired_alerts", std::move(a.fired_alerts)},
                  {"verification", std::move(verification)}};

    {
      Db db = get_db();
      WriteTransaction tx(db);
      // Status and results change in a single UPDATE, so a reader that sees 'ok' also sees the
      // findings, actions and summary that belong to it.
      SQLite::Statement q(db,
                          "UPDATE agent_runs SET finished_at = ?, status = 'ok', "
                          "events_ingested = ?, findings_json = ?, actions_json = ?, summary = ? "
                          "WHERE id = ?");
      q.bind(1, utc_now_iso_micro());
      q.bind(2, ingested);
      q.bind(3, dump_json(findings));
      q.bind(4, dump_json(actions));
      q.bind(5, summary);
      q.bind(6, run_id);
      q.exec();
      tx.commit();
    }
    return Json{{"run_id", run_id},
                {"status", "ok"},
                {"trigger", trigger},
                {"summary", summary},
                {"events_ingested", ingested},
                {"diagnoses_count", diagnoses_count},
                {"actions", actions},
                {"findings", std::move(findings)}};
  } catch (const std::exception& e) {
    // The row stores the text made for store errors, while the bare throw hands the caller the
    // original exception with its type.
    record_failure(run_id, store_error_text(e));
    throw;
  } catch (...) {
    // Catches what does not derive from std::exception, so that such a run is not left as
    // 'running' either.
    record_failure(run_id, "未知错误");
    throw;
  }
}

Json run_agent_cycle(const std::string& trigger) {
  const auto id = begin_run(trigger, false);
  // With only_when_idle false begin_run() either returns an id or throws, so `id` holds a value
  // here.
  return finish_run(*id, trigger);
}

// Asks the table and not a flag in memory, so it also sees a run that another process on the same
// store began.
bool is_agent_running() {
  init_db();
  Db db = get_db();
  SQLite::Statement q(db, "SELECT 1 FROM agent_runs WHERE status = 'running' LIMIT 1");
  return q.executeStep();
}

// Gives an empty array for NULL, for text that does not parse and for JSON of another kind, so
// callers can iterate without checks.
Json parse_actions(const std::optional<std::string>& actions_json) {
  if (!actions_json) return Json::array();
  auto parsed = parse_json(*actions_json);
  if (!parsed || !parsed->is_array()) return Json::array();
  // The explicit move is needed: returning a value held inside the optional would otherwise copy
  // it.
  return std::move(*parsed);
}

Json get_agent_status() {
  init_db();
  Db db = get_db();
  // The defaults stand when agent_config has no row for the key, as before the first run.
  std::string auto_text = DEFAULT_AUTO_ENABLED;
  std::string interval_text = DEFAULT_INTERVAL_SECONDS;
  {
    SQLite::Statement q(db, "SELECT key, value FROM agent_config");
    while (q.executeStep()) {
      const std::string key = q.getColumn(0).getString();
      if (key == "auto_enabled") auto_text = q.getColumn(1).getString();
      if (key == "interval_seconds") interval_text = q.getColumn(1).getString();
    }
  }
  // A stored interval that is not a whole number reads as the default, as
  // the scheduler then waits the default.
  const std::int64_t interval = stored_whole_number(interval_text).value_or(300);

  Json last_run = nullptr;
  bool latest_ok = false;
  std::optional<std::string> latest_actions;
  {
    SQLite::Statement q(db, std::string("SELECT ") + RUN_ITEM_COLUMNS +
                                ", actions_json FROM agent_runs ORDER BY id DESC LIMIT 1");
    if (q.executeStep()) {
      Json item = run_item(q);
      // Pending actions are counted from the latest run alone: while it is running, or if it
      // failed, the count is 0 even when an earlier run left actions.
      latest_ok = item["status"] == "ok";
      latest_actions = column_text(q, 8);
      last_run = Json{{"id", item["id"]},
                      {"started_at", item["started_at"]},
                      {"finished_at", item["finished_at"]},
                      {"status", item["status"]},
                      {"trigger", item["trigger"]},
                      {"events_ingested", item["events_ingested"]},
                      {"summary", item["summary"]},
                      {"error", item["error"]}};
    }
  }
  std::int64_t runs_today = 0;
  {
    // SQLite's date('now') is the UTC date, which matches started_at as begin_run() writes it; the
    // day therefore changes at midnight UTC, not local time.
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM agent_runs WHERE date(started_at) = date('now')");
    q.executeStep();
    runs_today = q.getColumn(0).getInt64();
  }
  const std::size_t pending = latest_ok ? operable_actions(parse_actions(latest_actions)).size() : 0;
  // Braced initialisers are evaluated from left to right, so is_running reads last_run before the
  // later member moves it away. Keep that order.
  return Json{{"auto_enabled", to_lower(auto_text) == "true"},
              {"interval_seconds", interval},
              {"is_running", !last_run.is_null() && last_run["status"] == "running"},
              {"watch", watch_summary()},
              {"last_run", std::move(last_run)},
              {"runs_today", runs_today},
              {"pending_actions", pending}};
}

// Passes over running and failed runs; nullopt means that no run has succeeded yet.
std::optional<OkRun> latest_ok_run() {
  init_db();
  Db db = get_db();
  SQLite::Statement q(db,
                      "SELECT id, started_at, summary, actions_json FROM agent_runs "
                      "WHERE status = 'ok' ORDER BY id DESC LIMIT 1");
  if (!q.executeStep()) return std::nullopt;
  return OkRun{q.getColumn(0).getInt64(), column_text(q, 1).value_or(""), column_text(q, 2),
               column_text(q, 3)};
}

std::string build_markdown_report(std::optional<std::int64_t> run_id) {
  init_db();
  Db db = get_db();
  // A missing id and 0 both mean the latest successful run. Any other id is looked up whatever its
  // status, so a failed run gives a report with empty sections.
  const bool by_id = run_id && *run_id != 0;
  SQLite::Statement q(db, by_id ? "SELECT started_at, trigger, summary, actions_json, findings_json "
                                  "FROM agent_runs WHERE id = ?"
                                : "SELECT started_at, trigger, summary, actions_json, findings_json "
                                  "FROM agent_runs WHERE status = 'ok' ORDER BY id DESC LIMIT 1");
  // The other statement has no placeholder, and binding to it would throw.
  if (by_id) q.bind(1, *run_id);
  if (!q.executeStep()) return NO_RUN_REPORT;

  const Json actions = parse_actions(column_text(q, 3));
  // Stays an empty object when the stored text is missing or unusable, so the value() calls below
  // return their defaults.
  Json findings = Json::object();
  if (const auto text = column_text(q, 4)) {
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) findings = std::move(*parsed);
  }
  const Json diagnoses = findings.value("diagnoses", Json::array());
  const Json optimize = findings.value("optimize", Json::object());

  std::vector<std::string> lines = {"# Abacor Agent 周报", ""};
  lines.push_back("- **运行时间**: " + column_text(q, 0).value_or(""));
  lines.push_back("- **触发方式**: " + column_text(q, 1).value_or(""));
  lines.push_back("- **摘要**: " + column_text(q, 2).value_or(""));
  lines.push_back("");
  lines.push_back("## 浪费诊断");
  lines.push_back("");
  if (!diagnoses.is_array() || diagnoses.empty()) {
    lines.push_back("未发现明显浪费模式。");
  } else {
    for (const Json& d : diagnoses) {
      lines.push_back("### " + member_text(d, "category"));
      lines.push_back("- " + member_text(d, "description"));
      // A missing count becomes 0 here, and a stored null is printed as "0" by grouped().
      const Json wasted = d.is_object() ? d.value("wasted_tokens", Json(0)) : Json(0);
      lines.push_back("- 浪费估算: **" + grouped(wasted) + "** tokens");
      lines.push_back("- 建议: " + member_text(d, "recommendation"));
      lines.push_back("");
    }
  }
  lines.push_back("## RTK 优化潜力");
  lines.push_back("");
  // Without optimize data the heading stays and its section is empty.
  if (optimize.is_object() && !optimize.empty()) {
    lines.push_back("- 输入 token（含工具输出）: " + grouped(optimize.value("total_before", Json(0))) + " → " +
                    grouped(optimize.value("total_after", Json(0))) + "（节省 **" +
                    member_text(optimize, "savings_pct") + "%**）");
    lines.push_back("- 预估节省: **¥" + member_text(optimize, "savings_cny") + "**");
  }
  lines.push_back("");
  lines.push_back("## 行动清单");
  lines.push_back("");
  for (const Json& action : actions) {
    lines.push_back(member_text(action, "priority") + ". **[" +
                    upper(member_text(action, "severity")) + "]** " +
                    member_text(action, "title") + " — " + member_text(action, "detail"));
  }
  lines.push_back("");
  lines.push_back("---");
  lines.push_back("*由 Abacor Agent 自动生成*");

  std::string report;
  // Puts newlines between the lines only, so the report does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) report += '\n';
    report += lines[i];
  }
  return report;
}

Json list_runs(std::int64_t limit) {
  init_db();
  Json runs = Json::array();
  // A limit of 0 gives an empty list without a query. Further down, 200 is cut to 50 and a
  // negative limit adds no LIMIT clause, which lists every run.
  if (limit == 0) return runs;
  Db db = get_db();
  std::string sql = std::string("SELECT ") + RUN_ITEM_COLUMNS + " FROM agent_runs ORDER BY id DESC";
  if (limit > 0) sql += " LIMIT " + std::to_string(std::min(limit, MAX_LISTED_RUNS));
  SQLite::Statement q(db, sql);
  while (q.executeStep()) runs.push_back(run_item(q));
  return runs;
}

// An argument left empty keeps its stored value. Both settings are written in one transaction, so
// a failure on the second does not save the first alone.
void save_agent_config(std::optional<bool> auto_enabled,
                       std::optional<std::int64_t> interval_seconds) {
  init_db();
  Db db = get_db();
  WriteTransaction tx(db);
  SQLite::Statement put(db, "INSERT OR REPLACE INTO agent_config (key, value) VALUES (?, ?)");
  if (auto_enabled) {
    put.bind(1, "auto_enabled");
    put.bind(2, *auto_enabled ? "true" : "false");
    put.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // interval could not be bound without this.
    put.reset();
  }
  if (interval_seconds) {
    put.bind(1, "interval_seconds");
    // Stored already clamped, as text: a request for 10 seconds is saved as "60".
    put.bind(2, std::to_string(clamp_interval(*interval_seconds)));
    put.exec();
  }
  tx.commit();
}

}  // namespace abacor::agent
