#pragma once
// Alert rules: a small table of rules in the store (seeded with six
// defaults on first use), evaluated against the usage events; every rule
// that fires is recorded in the alert history. Alerts are only recorded:
// no rule sends anything anywhere.
//
// Every function takes a store connection that the caller opens and
// closes; the ones that write commit before returning (in a transaction of
// their own when the caller holds none). There is no lock: two checks at
// the same time each record their own firings. Store errors are thrown;
// firings recorded before an error stay committed.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::analysis {

struct AlertRuleDefault {
  std::string_view name;
  std::string_view metric;
  std::string_view condition;
  double threshold;
};
// Seeded in this order, enabled, notify channel "log".
extern const std::array<AlertRuleDefault, 6> DEFAULT_ALERT_RULES;

// The columns update_alert_rule takes from its data, in this order.
inline constexpr std::array<std::string_view, 6> ALERT_RULE_FIELDS = {
    "name", "metric", "condition", "threshold", "enabled", "notify_channel"};

inline constexpr std::int64_t MAX_ALERT_HISTORY = 200;

// Inserts the six defaults when alert_rules holds no row at all.
void ensure_default_rules(Db& conn);

// Seeds when needed; every rule row with all its columns, by id, plus for
// the known metrics metric_label (what it measures), unit (of the
// threshold) and minimum_text (the least data it judges from).
Json list_alert_rules(Db& conn);

// Sets the ALERT_RULE_FIELDS present in `data` (values stored as given;
// other keys ignored) and updated_at; returns the rule row afterwards.
// nullopt when no field is present (nothing changes) or no rule has the id.
std::optional<Json> update_alert_rule(Db& conn, std::int64_t rule_id, const Json& data);

// One rule row evaluated; writes nothing: {fired, rule_id, rule_name,
// metric, condition, threshold, current_value, message}.
Json evaluate_rule(Db& conn, const Json& rule);

// One history row for the result and the rule's last_fired_at, committed.
void record_firing(Db& conn, std::int64_t rule_id, const Json& result);

// Seeds when needed, evaluates every enabled rule in row order and returns
// the results raised by this check, each recorded at once. A rule whose
// condition already held at the previous check is not raised again until
// a check finds it cleared (kept in alert_firing_state).
Json check_all_alerts(Db& conn);

// Marks a history row handled ("已处理"); the row afterwards with rule_name
// and metric, nullopt when no row has the id.
std::optional<Json> acknowledge_alert(Db& conn, std::int64_t history_id);

// History rows, newest first, at most min(limit, 200), each with all its
// columns plus rule_name and metric of its rule (null when gone).
Json get_alert_history(Db& conn, std::int64_t limit = 50);

}  // namespace abacor::analysis
