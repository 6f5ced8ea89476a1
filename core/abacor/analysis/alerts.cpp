/*
 * Evaluates the rows of alert_rules against the stored usage figures and records the ones that
 * begin to hold. check_all_alerts seeds the table, creates the firing-state table, then hands each
 * enabled rule to evaluate_with together with one shared Inputs, so the rollup and the model days
 * are read once per check. evaluate_with picks a measuring function by metric and gets back a
 * Measure with value, verdict and message. The verdict is compared with alert_firing_state, and
 * only a change from clear to firing writes history. Writes go through committed, which lets
 * record_firing join a transaction that is already open.
 */
#include "abacor/analysis/alerts.h"

#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "abacor/analysis/diagnostics.h"
#include "abacor/store/analysis_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/rows.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"

namespace abacor::analysis {

// The condition has to be the exact word its measuring function compares with; a rule with another
// word is still measured but cannot fire. For both percentage rules the threshold is a positive
// size of change, so a drop of 85 % is held against 80 as 85.0.
const std::array<AlertRuleDefault, 6> DEFAULT_ALERT_RULES = {{
    {"缓存命中率过低", "cache_hit_rate", "lt", 30.0},
    {"Token 消耗突增", "daily_cost_spike", "gt_pct_change", 80.0},
    {"Token 消耗突降", "daily_cost_drop", "lt_pct_change", 80.0},
    {"模型用量突降为零", "model_sudden_zero", "zero_for_3d", 3.0},
    {"死模型过多", "dead_model_count", "gt", 5.0},
    {"新模型连续 3 天零调用", "new_model_zero_call", "zero_for_3d", 3.0},
}};

namespace {

// Commits `work` in a transaction of its own, or runs it in the caller's.
template <typename Work>
void committed(Db& conn, Work work) {
  // SQLite reports autocommit 0 while a transaction is open on this connection. BEGIN does not
  // nest, so the work joins that transaction and becomes durable only when its owner commits.
  if (sqlite3_get_autocommit(conn.getHandle()) == 0) {
    work();
    return;
  }
  WriteTransaction tx(conn);
  work();
  tx.commit();
}

// An unknown id gives nullopt, which update_alert_rule passes on as its own answer for a missing
// rule.
std::optional<Json> rule_row(Db& conn, std::int64_t rule_id) {
  SQLite::Statement q(conn, "SELECT * FROM alert_rules WHERE id = ?1");
  q.bind(1, rule_id);
  if (!q.executeStep()) return std::nullopt;
  return row_object(q);
}

// A value as messages show it: a plain 0 (nothing measured) stays "0", a
// real reads in its shortest form with at least one decimal.
std::string shown(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return float_text(value.get<double>());
}

// Counts back in UTC days. The result is compared as text with the rollup's day columns, so both
// must keep a form whose text order is date order.
std::string day_before(int days) {
  return utc_date_text(now_utc() - std::chrono::days(days));
}

std::string joined(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < std::min(count, names.size()); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// What the rules read, each read at most once per check: the event rollup
// made current once, the models' first and last days.
class Inputs {
 public:
  explicit Inputs(Db& conn) : conn_(conn) {}
  Db& rollup() {
    if (!ready_) ensure_event_rollup(conn_);
    // Set only after the refresh returned: if it throws, the flag stays false and the next rule
    // tries again.
    ready_ = true;
    return conn_;
  }
  // The connection without the refresh, for dead_model_count, whose collector brings its own
  // rollups up to date.
  Db& conn() { return conn_; }
  // Models (non-null, non-empty) with their first and last day.
  const std::vector<ModelDays>& model_days() {
    // The optional, not the list's size, tells whether the read was done, so a store without
    // models is not read again for the second model rule.
    if (!days_) {
      days_ = read_model_days(rollup());
      std::erase_if(*days_, [](const ModelDays& m) { return m.model.empty(); });
    }
    return *days_;
  }

 private:
  Db& conn_;
  bool ready_ = false;
  std::optional<std::vector<ModelDays>> days_;
};

// The default value is the integer 0, which stays when nothing could be measured. The message is
// built whether or not the rule fired; evaluate_with drops it when it did not.
struct Measure {
  Json value = 0;
  bool fired = false;
  std::string message;
};

// The least data a rule judges from: below it the rule does not fire (a
// store of three calls says nothing about a cache hit rate).
constexpr std::int64_t MIN_CACHE_EVENTS = 20;
// Held against yesterday's input plus output tokens, the base of the percentage, so that a tiny
// base cannot turn a few calls into a huge change.
constexpr std::int64_t MIN_DAY_TOKENS = 10'000;

// The share is taken over the whole rollup, with no limit on dates. Each rollup row stands for
// several events, hence the sums of `events` instead of a row count.
Measure cache_hit_rate(Inputs& in, const std::string& condition, double threshold,
                       const Json& shown_threshold) {
  SQLite::Statement q(in.rollup(),
                      "SELECT IFNULL(SUM(events), 0), "
                      "IFNULL(SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), 0) "
                      "FROM event_rollup");
  q.executeStep();
  const std::int64_t events = q.getColumn(0).getInt64();
  const std::int64_t hits = q.getColumn(1).getInt64();
  Measure m;
  if (events > 0) {
    // The rounded figure is the one compared: 2,996 hits in 10,000 events become 30.0, which is
    // not below a threshold of 30. With 7 hits in 30 events the value is 23.3 and the rule fires;
    // with 0 hits in 12 events it is 0.0, but there are too few events to judge.
    m.value = round_half_even(static_cast<double>(hits) / static_cast<double>(events) * 100.0, 1);
  }
  m.fired = condition == "lt" && events >= MIN_CACHE_EVENTS && m.value.get<double>() < threshold;
  m.message = "缓存命中率 " + shown(m.value) + "% < " + shown(shown_threshold) + "% 阈值";
  return m;
}

// Serves both directions by swapping the operands, so a positive value means a change in the
// direction asked for. From 20,000 tokens yesterday to 50,000 today the spike is 150.0 and the
// drop -150.0; with 3,000 today the drop is 85.0.
Measure daily_change(Inputs& in, bool spike, const std::string& condition, double threshold,
                     const Json& shown_threshold) {
  const DayFigures today = read_day_totals(in.rollup(), utc_today());
  const DayFigures yesterday = read_day_totals(in.rollup(), day_before(1));
  const std::int64_t t = today.input_tokens + today.output_tokens;
  const std::int64_t y = yesterday.input_tokens + yesterday.output_tokens;
  Measure m;
  // Without usage yesterday there is no base to divide by. The value stays 0, and the minimum for
  // yesterday keeps the rule from firing.
  if (y != 0) {
    const double change = static_cast<double>(spike ? t - y : y - t) / static_cast<double>(y) * 100.0;
    m.value = round_half_even(change, 1);
  }
  const std::string_view wanted = spike ? "gt_pct_change" : "lt_pct_change";
  m.fired = condition == wanted && y >= MIN_DAY_TOKENS && m.value.get<double>() > threshold;
  m.message = "今日 token 消耗 " + thousands(t) + " vs 昨日 " + thousands(y) + "，" +
              (spike ? "突增 " : "突降 ") + shown(m.value) + "% > " + shown(shown_threshold) +
              "% 阈值";
  return m;
}

// Finds models whose last day lies from seven days ago up to, but not including, three days ago.
// On the 20th that is the 13th to the 16th: a model last used on the 17th is not silent yet, and
// one last used on the 12th has left the window. The threshold takes no part.
Measure model_sudden_zero(Inputs& in, const std::string& condition) {
  const std::string three = day_before(3), seven = day_before(7);
  std::vector<ModelDays> silent;
  for (const ModelDays& m : in.model_days()) {
    // Entries without a last day stop here, which is what allows the sort below to dereference
    // last_day unchecked.
    if (m.last_day && *m.last_day < three && *m.last_day >= seven) silent.push_back(m);
  }
  // The longest silent come first and so are the ones named when the list is cut; the stable sort
  // keeps the read order among equal days.
  std::stable_sort(silent.begin(), silent.end(),
                   [](const ModelDays& a, const ModelDays& b) { return *a.last_day < *b.last_day; });
  std::vector<std::string> names;
  for (const ModelDays& m : silent) names.push_back(m.model);
  Measure m;
  m.value = static_cast<std::int64_t>(names.size());
  m.fired = condition == "zero_for_3d" && !names.empty();
  // With 7 silent models the message names five and then gives the total of 7; up to five names
  // need no total.
  const std::string suffix =
      names.size() > 5 ? " 等 " + std::to_string(names.size()) + " 个" : std::string();
  m.message = "模型 " + joined(names, 5) + suffix + " 近 3 天零调用但上周活跃，疑似 API key 失效或配置错误";
  return m;
}

// Counts models idle for 30 days or more; the rule's threshold limits how many there may be, not
// how long they rest. The comparison is strict, so a threshold of 5 needs a sixth model.
Measure dead_model_count(Inputs& in, const std::string& condition, double threshold) {
  const auto n = static_cast<std::int64_t>(collect_dead_model_diagnoses(in.conn(), 30).size());
  Measure m;
  m.value = n;
  m.fired = condition == "gt" && static_cast<double>(n) > threshold;
  m.message = "死模型数量 " + std::to_string(n) + " > " +
              std::to_string(static_cast<std::int64_t>(threshold)) + " 个阈值，建议清理 " +
              std::to_string(n) + " 个不活跃模型";
  return m;
}

// Requires the first day to be within the last seven days and the last day before the three-day
// mark: on the 20th, first seen on the 13th or later and last used by the 16th. Such a model also
// meets the test in model_sudden_zero, so both rules can fire for it.
Measure new_model_zero_call(Inputs& in, const std::string& condition) {
  const std::string three = day_before(3), seven = day_before(7);
  std::vector<std::string> names;  // in name order, as the rollup reads them
  for (const ModelDays& m : in.model_days()) {
    if (m.first_day && *m.first_day >= seven && m.last_day && *m.last_day < three) {
      names.push_back(m.model);
    }
  }
  Measure m;
  m.value = static_cast<std::int64_t>(names.size());
  m.fired = condition == "zero_for_3d" && !names.empty();
  m.message = "新上线模型 " + joined(names, 3) + " 连续 3 天零调用，疑似配置错误或未上线代码";
  return m;
}

// A missing key, a null and a value that is not text all read as empty, so a damaged row ends up
// matching no metric instead of throwing.
std::string text_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Any row at all, even a disabled one, prevents seeding, while a table emptied completely is
// filled again at the next call.
void ensure_default_rules(Db& conn) {
  // This first look needs no write transaction, which keeps the usual call, with rules present, a
  // plain read.
  if (conn.execAndGet("SELECT COUNT(*) FROM alert_rules").getInt64() > 0) return;
  committed(conn, [&] {
    // Checked again under the write lock: another connection may have seeded.
    if (conn.execAndGet("SELECT COUNT(*) FROM alert_rules").getInt64() > 0) return;
    SQLite::Statement insert(conn,
                             "INSERT INTO alert_rules (name, metric, condition, threshold, enabled, "
                             "notify_channel) VALUES (?1, ?2, ?3, ?4, 1, 'log')");
    for (const AlertRuleDefault& d : DEFAULT_ALERT_RULES) {
      insert.bind(1, std::string(d.name));
      insert.bind(2, std::string(d.metric));
      insert.bind(3, std::string(d.condition));
      insert.bind(4, d.threshold);
      insert.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
    }
  });
}

namespace {

struct RuleWords {
  std::string_view metric, label, unit, minimum;
};

// What each metric measures in words, the unit of its threshold and the
// least data it judges from.
constexpr std::array<RuleWords, 6> RULE_WORDS = {{
    {"cache_hit_rate", "全部调用中命中缓存的占比", "%", "至少 20 次调用后才判断"},
    {"daily_cost_spike", "今日 Token 比昨日增加的百分比", "%", "昨日至少 10,000 Token 才判断"},
    {"daily_cost_drop", "今日 Token 比昨日减少的百分比", "%", "昨日至少 10,000 Token 才判断"},
    {"model_sudden_zero", "上周活跃、近 3 天零调用的模型数", "天", "只看上周有调用的模型"},
    {"dead_model_count", "30 天以上未调用的模型数", "个", "只看已有调用记录的模型"},
    {"new_model_zero_call", "近 7 天新出现、近 3 天零调用的模型数", "天", "只看近 7 天新出现的模型"},
}};

}  // namespace

// A rule whose metric is not in RULE_WORDS is still listed, only without the three added keys.
Json list_alert_rules(Db& conn) {
  ensure_default_rules(conn);
  SQLite::Statement q(conn, "SELECT * FROM alert_rules ORDER BY id");
  Json rules = all_rows(q);
  for (Json& rule : rules) {
    const std::string metric = text_of(rule, "metric");
    for (const RuleWords& w : RULE_WORDS) {
      if (w.metric != metric) continue;
      rule["metric_label"] = w.label;
      rule["unit"] = w.unit;
      rule["minimum_text"] = w.minimum;
    }
  }
  return rules;
}

// Column names in the statement come from ALERT_RULE_FIELDS, and the values from `data` are bound.
// Data holding threshold and enabled gives "SET threshold = ?, enabled = ?, updated_at = ? WHERE
// id = ?".
std::optional<Json> update_alert_rule(Db& conn, std::int64_t rule_id, const Json& data) {
  std::vector<std::string_view> fields;
  for (std::string_view f : ALERT_RULE_FIELDS) {
    if (data.is_object() && data.contains(std::string(f))) fields.push_back(f);
  }
  if (fields.empty()) return std::nullopt;
  std::string sql = "UPDATE alert_rules SET ";
  for (std::string_view f : fields) sql += std::string(f) + " = ?, ";
  sql += "updated_at = ? WHERE id = ?";
  committed(conn, [&] {
    SQLite::Statement q(conn, sql);
    int i = 1;
    // Binds in the order in which the statement was built. With two fields they take places 1 and
    // 2, the time 3 and the id 4.
    for (std::string_view f : fields) bind_json(q, i++, data.at(std::string(f)), f.data());
    q.bind(i++, utc_now_z());
    q.bind(i, rule_id);
    q.exec();
  });
  return rule_row(conn, rule_id);
}

namespace {

// An unknown metric passes through every branch and keeps the default Measure: value 0, not fired.
Json evaluate_with(Inputs& in, const Json& rule) {
  const std::string metric = text_of(rule, "metric");
  const std::string condition = text_of(rule, "condition");
  const auto th = rule.find("threshold");
  // Kept as JSON beside the double so that messages and the result show the number as stored; a
  // missing or non-numeric threshold counts as 0.
  const Json shown_threshold = th != rule.end() && th->is_number() ? *th : Json(0);
  const double threshold = shown_threshold.get<double>();
  Measure m;
  if (metric == "cache_hit_rate") {
    m = cache_hit_rate(in, condition, threshold, shown_threshold);
  } else if (metric == "daily_cost_spike" || metric == "daily_cost_drop") {
    m = daily_change(in, metric == "daily_cost_spike", condition, threshold, shown_threshold);
  } else if (metric == "model_sudden_zero") {
    m = model_sudden_zero(in, condition);
  } else if (metric == "dead_model_count") {
    m = dead_model_count(in, condition, threshold);
  } else if (metric == "new_model_zero_call") {
    m = new_model_zero_call(in, condition);
  }
  const auto id = rule.find("id");
  return Json{{"fired", m.fired},
              {"rule_id", id != rule.end() ? *id : Json()},
              {"rule_name", text_of(rule, "name")},
              {"metric", metric},
              {"condition", condition},
              {"threshold", shown_threshold},
              {"current_value", m.value},
              {"message", m.fired ? m.message : std::string()}};
}

}  // namespace

// Starts with fresh Inputs, so each call refreshes the rollup again if its metric needs it. Use
// check_all_alerts to share the reads between rules.
Json evaluate_rule(Db& conn, const Json& rule) {
  Inputs in(conn);
  return evaluate_with(in, rule);
}

// One time stamp serves both writes, and both happen in one transaction, so last_fired_at matches
// the fired_at of the history row.
void record_firing(Db& conn, std::int64_t rule_id, const Json& result) {
  const std::string now = utc_now_z();
  committed(conn, [&] {
    SQLite::Statement insert(conn,
                             "INSERT INTO alert_history (rule_id, fired_at, metric_value, "
                             "threshold_value, message) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, rule_id);
    insert.bind(2, now);
    insert.bind(3, result.value("current_value", Json(0)).get<double>());
    insert.bind(4, result.value("threshold", Json(0)).get<double>());
    insert.bind(5, result.value("message", std::string()));
    insert.exec();
    SQLite::Statement fired(conn, "UPDATE alert_rules SET last_fired_at = ?1 WHERE id = ?2");
    fired.bind(1, now);
    fired.bind(2, rule_id);
    fired.exec();
  });
}

namespace {

// Which rules' conditions held at the last check: a rule is raised once when
// its condition starts to hold and again only after it has cleared.
void ensure_firing_state(Db& conn) {
  // Has to run before was_firing and set_firing, which expect the table to exist.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS alert_firing_state (rule_id INTEGER PRIMARY KEY, "
      "since TEXT NOT NULL)");
}

bool was_firing(Db& conn, std::int64_t rule_id) {
  SQLite::Statement q(conn, "SELECT 1 FROM alert_firing_state WHERE rule_id = ?1");
  q.bind(1, rule_id);
  return q.executeStep();
}

// OR IGNORE leaves the row of a rule that is still firing untouched, so `since` keeps the time at
// which the condition was first found to hold.
void set_firing(Db& conn, std::int64_t rule_id, bool firing) {
  SQLite::Statement q(conn, firing ? "INSERT OR IGNORE INTO alert_firing_state (rule_id, since) VALUES (?1, ?2)"
                                   : "DELETE FROM alert_firing_state WHERE rule_id = ?1");
  q.bind(1, rule_id);
  // The DELETE has no second parameter, and binding one would be an error.
  if (firing) q.bind(2, utc_now_z());
  q.exec();
}

}  // namespace

Json check_all_alerts(Db& conn) {
  ensure_default_rules(conn);
  ensure_firing_state(conn);
  SQLite::Statement q(conn, "SELECT * FROM alert_rules WHERE enabled = 1");
  // The rules are read into memory first because record_firing updates alert_rules inside the
  // loop.
  const Json rules = all_rows(q);
  Json fired = Json::array();
  Inputs in(conn);
  for (const Json& rule : rules) {
    Json result = evaluate_with(in, rule);
    const std::int64_t id = rule["id"].get<std::int64_t>();
    const bool firing = result["fired"].get<bool>();
    // For a rule found firing, firing, clear, firing over four checks, only the first and the
    // fourth check raise it.
    const bool raised = firing && !was_firing(conn, id);
    // History and firing state change together, one transaction per rule. Were the state lost
    // after the history was written, the next check would raise the same firing again.
    committed(conn, [&] {
      if (raised) record_firing(conn, id, result);
      set_firing(conn, id, firing);
    });
    if (raised) fired.push_back(std::move(result));
  }
  return fired;
}

// An unknown id updates no row and the query below then finds none; marking a row twice changes
// nothing more.
std::optional<Json> acknowledge_alert(Db& conn, std::int64_t history_id) {
  committed(conn, [&] {
    SQLite::Statement q(conn, "UPDATE alert_history SET acknowledged = 1 WHERE id = ?1");
    q.bind(1, history_id);
    q.exec();
  });
  SQLite::Statement q(conn,
                      "SELECT h.*, r.name AS rule_name, r.metric AS metric FROM alert_history h "
                      "LEFT JOIN alert_rules r ON r.id = h.rule_id WHERE h.id = ?1");
  q.bind(1, history_id);
  if (!q.executeStep()) return std::nullopt;
  return row_object(q);
}

Json get_alert_history(Db& conn, std::int64_t limit) {
  SQLite::Statement q(conn,
                      "SELECT h.*, r.name AS rule_name, r.metric AS metric FROM alert_history h "
                      "LEFT JOIN alert_rules r ON r.id = h.rule_id "
                      "ORDER BY h.fired_at DESC, h.id DESC LIMIT ?1");
  // SQLite takes a negative LIMIT as no limit, so the lower bound matters as well: -1 becomes 0
  // and returns no rows, 500 becomes 200.
  q.bind(1, std::clamp<std::int64_t>(limit, 0, MAX_ALERT_HISTORY));
  return all_rows(q);
}

}  // namespace abacor::analysis
