// Routes under /api/alerts: the rules with their edit, the firing history,
// a check on demand and the small summary of the home page. The check stays
// allowed on a read-only instance (the request guard lets it through); the
// rule edit is refused there.

#include <string>

#include "abacor/analysis/alerts.h"
#include "abacor/api/routers.h"
#include "abacor/http/validation.h"

namespace abacor::api {

namespace {

constexpr std::int64_t SUMMARY_HISTORY = 10;
constexpr std::size_t SUMMARY_SHOWN = 5;

// AlertRuleUpdate: every field optional; null means "not given".
Json read_rule_update(http::Validator& v) {
  Json data = Json::object();
  // Texts must be texts: a number here is a mistake, not a name.
  for (const char* text_field : {"name", "metric", "condition", "notify_channel"}) {
    if (!v.body_has(text_field)) continue;
    const Json& value = v.body().at(text_field);
    if (value.is_string()) {
      data[text_field] = value;
    } else {
      v.fail("body", text_field, "str type expected", "type_error.str");
    }
  }
  if (auto t = v.body_optional_number("threshold")) data["threshold"] = *t;
  if (v.body_has("enabled")) data["enabled"] = v.body_bool("enabled", false) ? 1 : 0;
  v.check();
  return data;
}

// An id in the path: a whole number, or a validation failure named `name`.
std::int64_t path_id(http::Validator& v, const std::string& text, const char* name) {
  std::int64_t id = 0;
  std::size_t used = 0;
  try {
    id = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) v.fail("path", name, "value is not a valid integer", "type_error.integer");
  return id;
}

}  // namespace

void register_alerts_routes(http::Router& r) {
  r.get("/rules", [](const http::Request&) {
    Db db = get_db();
    return Json{{"rules", analysis::list_alert_rules(db)}};
  });
  r.patch(R"(/rules/([^/]+))", [](const http::Request& req) {
    http::Validator v(req);
    const std::int64_t id = path_id(v, req.matches[1], "rule_id");
    const Json data = read_rule_update(v);
    Db db = get_db();
    const auto row = analysis::update_alert_rule(db, id, data);
    if (!row) throw http::not_found("规则 " + std::to_string(id) + " 不存在");
    return *row;
  });
  r.get("/history", [](const http::Request& req) {
    http::Validator v(req);
    const std::int64_t limit = v.query_int("limit", 50, {.ge = 1, .le = 200});
    v.check();
    Db db = get_db();
    return Json{{"history", analysis::get_alert_history(db, limit)}};
  });
  r.post(R"(/history/([^/]+)/acknowledge)", [](const http::Request& req) {
    http::Validator v(req);
    const std::int64_t id = path_id(v, req.matches[1], "history_id");
    v.check();
    Db db = get_db();
    const auto row = analysis::acknowledge_alert(db, id);
    if (!row) throw http::not_found("告警记录 " + std::to_string(id) + " 不存在");
    return *row;
  });
  r.post("/check", [](const http::Request&) {
    Db db = get_db();
    const Json fired = analysis::check_all_alerts(db);
    Json summary = Json::array();
    for (const Json& f : fired) summary.push_back(f["message"]);
    return Json{{"fired_count", fired.size()}, {"fired", fired}, {"summary", summary}};
  });
  r.get("/summary", [](const http::Request&) {
    Db db = get_db();
    const Json rules = analysis::list_alert_rules(db);
    std::int64_t enabled = 0;
    for (const Json& rule : rules) {
      if (rule["enabled"].is_number() && rule["enabled"].get<double>() != 0) ++enabled;
    }
    Json recent = Json::array();
    for (const Json& h : analysis::get_alert_history(db, SUMMARY_HISTORY)) {
      if (h["acknowledged"].is_null() || h["acknowledged"] == 0) recent.push_back(h);
    }
    Json shown = Json::array();
    for (std::size_t i = 0; i < std::min(SUMMARY_SHOWN, recent.size()); ++i) shown.push_back(recent[i]);
    return Json{{"total_rules", rules.size()},
                {"enabled_rules", enabled},
                {"recent_fired_count", recent.size()},
                {"recent_fired", shown}};
  });
}

}  // namespace abacor::api
