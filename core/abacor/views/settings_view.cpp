/*
 * Gathers pricing, balance and budget data into the JSON the settings page shows, and stores the
 * prices a user enters. Prices follow one path: the pricing settings are loaded once per request,
 * then each model is resolved against them to get its effective price. The overview does this for
 * the models found in events, the price list for the registry. Saving a price writes either a
 * registry override or, for a name the registry cannot resolve, a separate user price. The
 * remaining calls wrap account lists, event archiving and the monthly table.
 */
#include "abacor/views/settings_view.h"

#include "abacor/views/bill_view.h"

#include <optional>
#include <set>
#include <vector>

#include "abacor/money/budgets.h"
#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/waste_ratios.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/rows.h"
#include "abacor/store/connection.h"
#include "abacor/catalogue/platforms.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/pricing/cost.h"
#include "abacor/catalogue/vendors.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

// One API connection's account: a balance fetched from the vendor is taken
// as what remains; a balance entered by hand has the synced spending taken off.
Json api_account(Json summary, const Json& balances) {
  // The id is rendered as JSON text, so an id of 7 looks up the balance stored under "api:7". The
  // same key is returned as balance_key, which lets the caller address that entry.
  const std::string key = "api:" + summary["id"].dump();
  const auto manual = balances.find(key);
  const bool has_manual = manual != balances.end();
  // Spending that is null counts as 0, and the cleaned figure replaces the null in the answer.
  const double spent =
      money(summary["spent_cny"].is_null() ? 0.0 : summary["spent_cny"].get<double>());
  // These stay JSON null when there is neither a fetched nor an entered balance, which keeps
  // "unknown" apart from a balance of 0.
  Json balance, remaining, source;
  // A fetched balance wins over an entered one and is not reduced by spending. An entered balance
  // of 100 with 30 spent leaves 70.
  if (!summary["api_balance_cny"].is_null()) {
    balance = money(summary["api_balance_cny"].get<double>());
    remaining = balance;
    source = "api_query";
  } else if (has_manual && !(*manual)["balance_cny"].is_null()) {
    balance = (*manual)["balance_cny"];
    remaining = money(balance.get<double>() - spent);
    source = "manual";
  }
  // The two flags say what exists, not what was used: has_manual_balance is true even when the
  // fetched balance won or the stored entry holds null. balance_source names the one that was
  // used.
  const bool has_api_balance = !summary["api_balance_cny"].is_null();
  summary["balance_key"] = key;
  summary["spent_cny"] = spent;
  summary["balance_cny"] = balance;
  summary["remaining_cny"] = remaining;
  summary["balance_source"] = source;
  summary["has_manual_balance"] = has_manual;
  summary["has_api_balance"] = has_api_balance;
  summary["source"] = "api";
  return summary;
}

}  // namespace

// Reads the model names and pricing settings over one connection, lets it close, then sorts the
// models into priced and missing. A model that resolves but still needs the user's configuration
// appears in both lists; one that does not resolve appears only in missing_pricing. With 5 models,
// one unresolved and one needing configuration, used_in_data is 4 and missing_config is 2.
Json settings_overview() {
  std::vector<std::string> models_in_data;
  PricingSettings settings;
  {
    Db db = open_view_db();
    // Groups can repeat a model, so the set removes duplicates and also gives the page a sorted
    // list. Groups with no model name or an empty one are skipped.
    std::set<std::string> seen;
    for (const EventGroup& g : read_event_groups(db)) {
      if (g.model && !g.model->empty()) seen.insert(*g.model);
    }
    models_in_data.assign(seen.begin(), seen.end());
    // Loaded once here and passed to each resolution below, so all models are judged against the
    // same settings.
    settings = load_pricing_settings(&db);
  }
  const Json balances = list_account_balances();
  const Json exchange = get_exchange_meta();

  Json api_accounts = Json::array();
  for (const Json& summary : get_api_connection_summaries()) {
    api_accounts.push_back(api_account(summary, balances));
  }

  Json in_use = Json::array();
  Json missing = Json::array();
  for (const std::string& model : models_in_data) {
    const auto pricing = resolve_effective_pricing(model, settings);
    if (!pricing) {
      // This entry has only model and reason, unlike the full status entries in the same list, so
      // a reader of missing_pricing must cope with both shapes.
      missing.push_back(Json{{"model", model}, {"reason", "未注册"}});
      continue;
    }
    const Json status{{"model", model},
                      {"model_id", pricing->model_id},
                      {"display_name", pricing->display_name},
                      {"vendor", pricing->vendor},
                      {"configured", pricing->configured},
                      {"needs_user_config", pricing->needs_user_config},
                      {"source", pricing->source},
                      {"source_label", pricing->source_label},
                      {"source_url", pricing->source_url},
                      {"currency", pricing->currency},
                      {"has_override", settings.overrides.count(pricing->model_id) > 0}};
    in_use.push_back(status);
    if (pricing->needs_user_config) missing.push_back(status);
  }

  return Json{{"exchange", exchange},
              {"formula_legend", get_formula_legend()},
              {"pricing_stats", Json{{"official_models", OFFICIAL_PRICES.size()},
                                     {"user_config_models", USER_CONFIG_MODELS.size()},
                                     {"overrides", settings.overrides.size()},
                                     {"used_in_data", in_use.size()},
                                     {"missing_config", missing.size()}}},
              {"models_in_use", in_use},
              {"missing_pricing", missing},
              {"account_balances", balances},
              {"api_accounts", api_accounts},
              {"vendor_budgets", get_vendor_budgets()},
              {"platform_budgets", get_platform_budgets()},
              {"waste_ratios", get_waste_ratios().to_json()}};
}

// Walks the registry in its own order and overlays the effective price on each record. Identity
// fields, source_url and verified_date come from the record, whereas currency, prices, source and
// configuration flags come from the resolved pricing.
Json settings_pricing() {
  const PricingSettings settings = load_pricing_settings();
  Json models = Json::array();
  for (const PriceSpec& record : ALL_REGISTRY) {
    // A cache-hit price that is not set becomes JSON null rather than 0, so it cannot be read as
    // free.
    const auto pricing = resolve_effective_pricing(record.model_id, settings);
    // Every registry id resolves to itself; the record stands in were one not to.
    Json hit = pricing ? (pricing->input_cache_hit_per_m ? Json(*pricing->input_cache_hit_per_m)
                                                          : Json())
                       : (record.input_cache_hit_per_m ? Json(*record.input_cache_hit_per_m)
                                                       : Json());
    models.push_back(Json{
        {"model_id", record.model_id},
        {"display_name", record.display_name},
        {"vendor", record.vendor},
        {"region", record.region},
        {"currency", pricing ? pricing->currency : std::string(record.currency)},
        {"input_cache_hit_per_m", hit},
        {"input_cache_miss_per_m",
         pricing ? pricing->input_cache_miss_per_m : record.effective_input_miss()},
        {"output_per_m", pricing ? pricing->output_per_m : record.output_per_m},
        {"source", pricing ? pricing->source : std::string("official")},
        {"source_label", pricing ? pricing->source_label : std::string(record.source_label)},
        {"source_url", record.source_url},
        {"verified_date", record.verified_date},
        {"needs_user_config", pricing ? pricing->needs_user_config : record.needs_user_config},
        {"configured", pricing ? pricing->configured : false},
        {"has_override", settings.overrides.count(record.model_id) > 0},
        {"usd_to_cny", settings.usd_to_cny}});  // for comparing prices across currencies
  }
  return Json{{"models", models}, {"formula_legend", get_formula_legend()}};
}

// Tries the exact registry id first, then the id the name resolves to, and finally falls back to a
// user price stored under the name as given. The first two routes answer with effective filled
// from the new state; the fallback answers with effective null and a user_price instead.
Json save_model_override(const std::string& model_id, const Json& data) {
  std::optional<std::string> id;
  if (find_registry_record(model_id)) {
    id = model_id;
  } else if (const auto resolved = resolve_model_id(model_id)) {
    id = std::string(*resolved);
  }
  if (!id) {
    // A name the registry does not know but the data holds is priced by the
    // user all the same (the bill-level estimate's user price): the audit's
    // advice to enter a price must lead somewhere.
    UserModelPrice price;
    // Only the exact text "USD" selects dollars; a missing currency or another spelling is stored
    // as CNY.
    price.currency = data.value("currency", std::string("CNY")) == "USD" ? "USD" : "CNY";
    // A field that is absent, null or a numeric string such as "2.5" counts as not given, since
    // only JSON numbers are accepted.
    auto number = [&](const char* key) -> std::optional<double> {
      const auto it = data.find(key);
      return it != data.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
    };
    // The cache-miss price is preferred, then the plain input price, then 0. The cache-read price
    // gets no such default and stays unset, so that "not given" is still distinguishable from a
    // price of 0.
    price.input_per_m = number("input_cache_miss_per_m").value_or(number("input_per_m").value_or(0.0));
    price.cache_read_per_m = number("input_cache_hit_per_m");
    price.output_per_m = number("output_per_m").value_or(0.0);
    price.source_note = data.value("source_note", std::string());
    Json saved = save_user_model_price(model_id, std::move(price));
    // The one answer with ok false: the name has no registry id and the user price was refused as
    // well.
    if (!saved["ok"].get<bool>()) return Json{{"ok", false}, {"error", "未知模型: " + model_id}};
    return Json{{"ok", true}, {"model_id", saved["model"]}, {"effective", Json()}, {"user_price", saved["user_price"]}};
  }
  save_pricing_override(*id, data);
  // Resolved after the save and without preloaded settings, so the answer reflects the override
  // just written.
  const auto effective = resolve_effective_pricing(*id);
  return Json{{"ok", true},
              {"model_id", *id},
              {"effective", effective ? effective->to_json() : Json()}};
}

// Returns the stored balances together with the vendor and platform keys in the order of their
// tables; only the keys are sent, not names or other details.
Json settings_accounts() {
  Json vendors = Json::array();
  for (const VendorInfo& v : VENDORS) vendors.push_back(v.key);
  Json platforms = Json::array();
  for (const PlatformInfo& p : PLATFORMS) platforms.push_back(p.key);
  return Json{{"balances", list_account_balances()}, {"vendors", vendors}, {"platforms", platforms}};
}

// The counts and cutoff date in both the fields and the note come from the one archiving result,
// so they agree with each other. ok is fixed at true because a store failure is thrown and never
// reaches this answer.
Json archive_events(int retention_days) {
  const ArchiveResult r = archive_old_events(retention_days);
  return Json{{"ok", true},
              {"deleted", r.deleted},
              {"retained", r.retained},
              {"cutoff_date", r.cutoff_date},
              {"retention_days", r.retention_days},
              {"note", "已删除 " + std::to_string(r.deleted) + " 条 " + r.cutoff_date +
                           " 之前的明细，保留 " + std::to_string(r.retained) +
                           " 条。日汇总/月汇总不受影响。"}};
}

Json monthly_summary_rows() {
  // The connection is declared before the statement so that the statement is destroyed first,
  // while its connection is still open.
  Db db = open_view_db();
  SQLite::Statement q(db, "SELECT * FROM monthly_summary ORDER BY year_month DESC, source ASC");
  Json rows = all_rows(q);
  return Json{{"monthly", rows}};
}

}  // namespace abacor::views
