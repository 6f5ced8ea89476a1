// Routes under /api/settings: prices and overrides, the exchange rate,
// account balances, budgets, waste ratios and store care. Every PUT, POST,
// PATCH and DELETE is refused on a read-only instance by the request guard.

#include <string>

#include "abacor/api/budget_body.h"
#include "abacor/api/routers.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/http/validation.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/pricing/waste_ratios.h"
#include "abacor/money/balances.h"
#include "abacor/views/ledger_view.h"
#include "abacor/views/settings_view.h"

namespace abacor::api {

namespace {

constexpr const char* DEFAULT_SOURCE_NOTE = "用户填写（官方单价）";
// Used for the required output price and for account balances; zero is within the bound.
constexpr http::Bounds NOT_NEGATIVE{.ge = 0.0};
// Both ends belong to the range: 0 and 1 pass, 1.2 is refused.
constexpr http::Bounds RATIO{.ge = 0.0, .le = 1.0};

// An unset number becomes JSON null rather than 0, so that "no price given" stays distinct from a
// price of zero.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// PricingOverrideBody: output_per_m is required; the other prices may be null.
Json read_override_body(http::Validator& v) {
  Json data{{"currency", v.body_string("currency", std::string("CNY"))},
            {"input_per_m", optional_number(v.body_optional_number("input_per_m"))},
            {"output_per_m", v.body_number("output_per_m", std::nullopt, NOT_NEGATIVE)},
            {"input_cache_hit_per_m", optional_number(v.body_optional_number("input_cache_hit_per_m"))},
            {"input_cache_miss_per_m",
             optional_number(v.body_optional_number("input_cache_miss_per_m"))},
            {"source_note", v.body_string("source_note", std::string(DEFAULT_SOURCE_NOTE))}};
  // The check runs here, so a caller gets the object only when every field was accepted and can
  // save it straight away.
  v.check();
  return data;
}

void register_pricing_routes(http::Router& r) {
  r.get("/overview", [](const http::Request&) { return views::settings_overview(); });
  r.get("/pricing", [](const http::Request&) { return views::settings_pricing(); });
  r.put(R"(/pricing/([^/]+))", [](const http::Request& req) {
    http::Validator v(req);
    const Json data = read_override_body(v);
    // The pattern takes a single path segment, so the captured id never holds a slash as matched.
    return views::save_model_override(req.matches[1], data);
  });
  // Deletes exactly the id of the path, without resolving it.
  r.del(R"(/pricing/([^/]+))", [](const http::Request& req) {
    delete_pricing_override(req.matches[1]);
    return Json{{"ok", true}};
  });
  r.post("/exchange-rate/sync", [](const http::Request&) { return sync_exchange_rate(); });
  r.put("/exchange-rate", [](const http::Request& req) {
    http::Validator v(req);
    // The bound is strict: a rate of 0 is refused along with negative ones, and a missing rate has
    // no default to fall back on.
    const double rate = v.body_number("rate", std::nullopt, http::Bounds{.gt = 0.0});
    v.check();
    set_usd_to_cny(rate, "user");
    Json out{{"ok", true}};
    // Read after the rate is set, so the reply describes the stored state. update() merges the
    // keys into the reply beside ok and would overwrite one of the same name.
    out.update(get_exchange_meta());
    return out;
  });
}

void register_account_routes(http::Router& r) {
  r.get("/accounts", [](const http::Request&) { return views::settings_accounts(); });
  r.put(R"(/accounts/([^/]+))", [](const http::Request& req) {
    http::Validator v(req);
    // The balance is required and may be 0; the label may be left out and is then saved as empty
    // text.
    const double balance = v.body_number("balance_cny", std::nullopt, NOT_NEGATIVE);
    const std::string label = v.body_string("label", std::string());
    v.check();
    const std::string key = req.matches[1];
    save_account_balance(key, balance, label);
    return Json{{"ok", true}, {"key", key}};
  });
  r.del(R"(/accounts/([^/]+))", [](const http::Request& req) {
    delete_account_balance(req.matches[1]);
    return Json{{"ok", true}};
  });
  // Uses the same body reader and the same save as PATCH /budgets of the ledger routes, so a
  // change to either helper alters both endpoints. check() has to come before the save, or a
  // refused body would still be written.
  r.patch("/budgets", [](const http::Request& req) {
    http::Validator v(req);
    const BudgetPatch patch = read_budget_patch(v);
    v.check();
    return views::save_ledger_budgets(patch.vendor_budgets, patch.platform_budgets);
  });
  r.get("/waste-ratios", [](const http::Request&) {
    return Json{{"waste_ratios", get_waste_ratios().to_json()}};
  });
  r.put("/waste-ratios", [](const http::Request& req) {
    http::Validator v(req);
    // All three ratios are required, because set_waste_ratios takes them together: a body with
    // only one of them is refused instead of resetting the other two.
    const double high_freq = v.body_number("high_freq_ratio", std::nullopt, RATIO);
    const double cache_miss = v.body_number("cache_miss_ratio", std::nullopt, RATIO);
    const double large_output = v.body_number("large_output_ratio", std::nullopt, RATIO);
    v.check();
    set_waste_ratios(high_freq, cache_miss, large_output);
    // The ratios are read back after the save, so the reply has the same form as the GET and shows
    // what is now in effect.
    return Json{{"ok", true}, {"waste_ratios", get_waste_ratios().to_json()}};
  });
}

void register_store_routes(http::Router& r) {
  r.get("/db-stats", [](const http::Request&) { return get_db_stats(); });
  r.post("/archive", [](const http::Request& req) {
    http::Validator v(req);
    // The number comes from the query, not the body. 30 and 365 are accepted, 29 is refused, and a
    // request without it uses 90. This range also keeps the cast to int below from losing
    // anything.
    const auto days = v.query_int("retention_days", 90, http::Bounds{.ge = 30.0, .le = 365.0});
    v.check();
    return views::archive_events(static_cast<int>(days));
  });
  r.get("/monthly-summary", [](const http::Request&) { return views::monthly_summary_rows(); });
}

// The zone the user's days are counted in: {time_zone, label}.
void register_time_zone_routes(http::Router& r) {
  r.get("/time-zone", [](const http::Request&) {
    const std::string text = time_zone_text();
    return Json{{"time_zone", text}, {"label", user_time_zone().label()}};
  });
  r.put("/time-zone", [](const http::Request& req) {
    http::Validator v(req);
    const std::string text = v.body_string("time_zone", std::nullopt);
    v.check();
    // check() only covers the field being there as text; whether it names a zone is decided here.
    // An empty result means it was not recognised, so it must be tested before zone->label() is
    // used.
    const auto zone = save_time_zone(text);
    if (!zone) {
      throw http::HttpError(422, "时区“" + text +
                                     "”无法识别：请填写 local（本机时区）或 +08:00 这样的固定偏移"
                                     "（-14:00 至 +14:00）");
    }
    // The label comes from the zone just returned by the save, while time_zone repeats the text as
    // the user sent it.
    return Json{{"ok", true}, {"time_zone", text}, {"label", zone->label()}};
  });
}

}  // namespace

// The four groups share one router. No two of their routes match the same method and path, so the
// order of these calls does not matter; a new route has to keep to that or be placed with care.
void register_settings_routes(http::Router& r) {
  register_pricing_routes(r);
  register_account_routes(r);
  register_store_routes(r);
  register_time_zone_routes(r);
}

}  // namespace abacor::api
