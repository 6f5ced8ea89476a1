#include "abacor/views/ledger_view.h"

#include "abacor/views/bill_view.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "abacor/money/budgets.h"
#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/catalogue/platforms.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/pricing/cost.h"
#include "abacor/catalogue/vendors.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

constexpr const char* UNKNOWN_VENDOR = "未识别厂商";
constexpr std::size_t MODELS_TOP = 20;
constexpr std::size_t IDLE_VENDORS_SHOWN = 12;

// The keys vendor_views fills, in answer order; a vendor entry holds them
// from its creation so that they keep their place.
constexpr const char* VENDOR_VIEW_KEYS[] = {
    "log_cost_cny",          "api_cost_cny",          "has_api_billing",
    "budget_cny",            "budget_remaining_cny",  "budget_pct_used",
    "budget_formula_display", "balance_cny",          "balance_remaining_cny",
    "balance_pct_used",      "balance_formula_display", "balance_pending_api",
    "remaining_mode"};

// Highest `key` first; entries with equal figures keep their order.
void sort_by_cost(Json& list, const char* key = "cost_cny") {
  std::stable_sort(list.begin(), list.end(), [key](const Json& a, const Json& b) {
    return a[key].get<double>() > b[key].get<double>();
  });
}

// What the vendor and platform figures read, read once per request: the
// summary meets a score of vendors, and three store connections per vendor
// (budget, balance, billing) cost more than the rest of the summary.
class MoneySettings {
 public:
  explicit MoneySettings(Db& db)
      : vendor_budgets_(get_vendor_budgets()),
        platform_budgets_(get_platform_budgets()),
        balances_(list_account_balances()),
        billed_by_model_(api_spent_by_model(db)) {}

  double vendor_budget(std::string_view vendor) const {
    return vendor_budget_in(vendor_budgets_, vendor);
  }

  double platform_budget(std::string_view key) const {
    return platform_budget_in(platform_budgets_, key);
  }

  std::optional<double> balance(const std::string& key) const {
    const auto it = balances_.find(key);
    if (it == balances_.end() || (*it)["balance_cny"].is_null()) return std::nullopt;
    return (*it)["balance_cny"].get<double>();
  }

  double api_spent(std::string_view vendor) const {
    return api_spent_for_vendor_in(billed_by_model_, vendor);
  }

 private:
  Json vendor_budgets_;
  Json platform_budgets_;
  Json balances_;
  ApiSpentByModel billed_by_model_;
};

// The money figures of one vendor: the log estimate against its budget, and
// its account balance against its vendor billing only.
Json vendor_views(const MoneySettings& money_settings, const std::string& vendor,
                  double log_cost_cny) {
  const double api_cost = money(money_settings.api_spent(vendor));
  const bool has_billing = api_cost > 0;
  const Json plan = budget_remaining(log_cost_cny, money_settings.vendor_budget(vendor));
  const auto balance = money_settings.balance("vendor:" + vendor);
  Json view;
  if (balance && has_billing) {
    view = balance_remaining(api_cost, *balance);
    view["spent_source"] = "api";
  } else if (balance) {
    view = Json{{"balance_cny", money(*balance)},
                {"spent_cny", nullptr},
                {"remaining_cny", nullptr},
                {"pct_used", nullptr},
                {"formula_display", "需同步 API 官方账单后才能计算真实剩余"},
                {"mode", "api_balance"},
                {"spent_source", "pending_api"},
                {"pending_api", true}};
  }
  auto from_view = [&view](const char* key) { return view.is_null() ? Json() : view[key]; };
  return Json{{"log_cost_cny", money(log_cost_cny)},
              {"api_cost_cny", has_billing ? Json(api_cost) : Json()},
              {"has_api_billing", has_billing},
              {"budget_cny", plan["budget_cny"]},
              {"budget_remaining_cny", plan["remaining_cny"]},
              {"budget_pct_used", plan["pct_used"]},
              {"budget_formula_display", plan["formula_display"]},
              {"balance_cny", from_view("balance_cny")},
              {"balance_remaining_cny", from_view("remaining_cny")},
              {"balance_pct_used", from_view("pct_used")},
              {"balance_formula_display", from_view("formula_display")},
              {"balance_pending_api", !view.is_null() && view.value("pending_api", false)},
              {"remaining_mode", !view.is_null() && has_billing ? "api_balance" : "budget"}};
}

Json platform_budget_plan(const MoneySettings& money_settings, std::string_view key,
                          double log_cost_cny) {
  const Json plan = budget_remaining(log_cost_cny, money_settings.platform_budget(key));
  return Json{{"log_cost_cny", money(log_cost_cny)},
              {"api_cost_cny", nullptr},
              {"has_api_billing", false},
              {"budget_cny", plan["budget_cny"]},
              {"budget_remaining_cny", plan["remaining_cny"]},
              {"budget_pct_used", plan["pct_used"]},
              {"budget_formula_display", plan["formula_display"]},
              {"remaining_mode", "budget"}};
}

struct Accumulating {
  Json entry;        // the answer's object, figures filled in at the end
  double cost = 0.0;  // unrounded sum of the group costs
  double bill = 0.0;  // unrounded sum of the groups' bill-level estimates
};

Json new_vendor_entry(const std::string& vendor, const std::string& region) {
  Json v{{"vendor", vendor}, {"region", region}, {"input_tokens", 0}, {"output_tokens", 0},
         {"events", 0},      {"cost_cny", 0.0}};
  for (const char* key : VENDOR_VIEW_KEYS) v[key] = nullptr;
  v["models"] = Json::array();
  return v;
}

void add_usage(Json& entry, const ModelUsage& g) {
  entry["input_tokens"] = entry["input_tokens"].get<std::int64_t>() + g.ti;
  entry["output_tokens"] = entry["output_tokens"].get<std::int64_t>() + g.t_out;
  entry["events"] = entry["events"].get<std::int64_t>() + g.events;
}

void add_total_tokens(Json& entry) {
  entry["total_tokens"] =
      entry["input_tokens"].get<std::int64_t>() + entry["output_tokens"].get<std::int64_t>();
}

Json api_connections() {
  Json out = Json::array();
  for (const Json& c : get_api_connection_summaries()) {
    const double spent = c["spent_cny"].is_null() ? 0.0 : c["spent_cny"].get<double>();
    if (!(spent > 0) && c["api_balance_cny"].is_null()) continue;
    auto whole = [&c](const char* key) {
      return c[key].is_null() ? std::int64_t{0} : c[key].get<std::int64_t>();
    };
    out.push_back(Json{{"connection_id", c["id"]},
                       {"name", c["name"]},
                       {"model_id", c["model_id"]},
                       {"api_cost_cny", money(spent)},
                       {"total_tokens", whole("total_tokens")},
                       {"record_count", whole("record_count")},
                       {"balance_cny", c["api_balance_cny"]},
                       {"last_synced_at", c["last_synced_at"]}});
  }
  return out;
}

}  // namespace

Json ledger_formulas() { return Json{{"legend", get_formula_legend()}}; }

Json ledger_summary() {
  Db db = open_view_db();
  const auto groups = usage_by_model_and_source(read_event_groups(db));
  const PricingSettings settings = load_pricing_settings(&db);
  const MoneySettings money_settings(db);
  const BillFigures bill = compute_bill_figures(db);

  std::vector<Accumulating> vendors;
  std::map<std::string, std::size_t> vendor_at;
  std::vector<Accumulating> platforms;
  for (const PlatformInfo& p : PLATFORMS) {
    platforms.push_back({Json{{"key", p.key},
                              {"name", p.name},
                              {"vendor", p.vendor},
                              {"input_tokens", 0},
                              {"output_tokens", 0},
                              {"events", 0},
                              {"cost_cny", 0.0},
                              {"models", Json::array()}}});
  }
  Json model_rows = Json::array();

  for (const ModelUsage& g : groups) {
    const std::string name = g.model && !g.model->empty() ? *g.model : "unknown";
    const PriceSpec* record = get_price_spec(name);
    const auto pricing = resolve_effective_pricing(name, settings);
    const BillModel* billed = bill.find(g.model);
    // A name the price catalogue knows has its vendor even when the registry does not.
    const std::string vendor =
        pricing ? pricing->vendor
                : get_vendor_for_model(name).value_or(billed && !billed->vendor.empty() ? billed->vendor
                                                                                        : std::string(UNKNOWN_VENDOR));
    // Priced under the group's own model, so a null or empty one is "未知模型".
    const CostBreakdown b = cost_breakdown_from_row(g.row(), settings);
    double bill_cost = 0.0;
    if (billed) {
      const auto it = billed->cost_by_source.find(g.source);
      if (it != billed->cost_by_source.end()) bill_cost = it->second;
    }

    auto [at, fresh] = vendor_at.try_emplace(vendor, vendors.size());
    if (fresh) {
      const std::string region = pricing  ? pricing->region
                                 : record ? std::string(record->region)
                                 : billed && billed->suggestion && billed->vendor == vendor ? billed->suggestion->region
                                          : "unknown";
      vendors.push_back({new_vendor_entry(vendor, region)});
    }
    Accumulating& v = vendors[at->second];
    add_usage(v.entry, g);
    v.cost += b.cost_cny;
    v.bill += bill_cost;

    const std::string display = pricing ? pricing->display_name : name;
    Json row{{"model", name},
             {"display_name", display},
             {"category", record ? std::string(record->category) : "unknown"},
             {"vendor", vendor},
             {"source", g.source},
             {"input_tokens", g.ti},
             {"output_tokens", g.t_out},
             {"input_cache_hit_tokens", g.input_hit},
             {"input_cache_miss_tokens", g.input_miss},
             {"total_tokens", b.total_tokens},
             {"events", g.events},
             {"cost_cny", b.cost_cny},
             {"formula_display", b.formula_display},
             {"price_source", b.price_source},
             {"needs_user_config", b.needs_user_config}};
    if (billed) {
      row.update(bill_model_json(*billed));
      row["bill_cost_cny"] = round_half_even(bill_cost, 4);
    }
    v.entry["models"].push_back(row);
    model_rows.push_back(row);

    if (const PlatformInfo* p = get_platform(g.source)) {
      Accumulating& plat = platforms[static_cast<std::size_t>(p - PLATFORMS.data())];
      add_usage(plat.entry, g);
      plat.cost += b.cost_cny;
      plat.bill += bill_cost;
      plat.entry["models"].push_back(Json{{"model", name},
                                          {"display_name", display},
                                          {"total_tokens", b.total_tokens},
                                          {"cost_cny", b.cost_cny}});
    }
  }

  std::stable_sort(vendors.begin(), vendors.end(),
                   [](const Accumulating& a, const Accumulating& b) { return a.cost > b.cost; });
  double log_total = 0, budget_total = 0, balance_total = 0, billed_total = 0;
  Json vendor_list = Json::array();
  for (Accumulating& v : vendors) {
    Json& e = v.entry;
    const double cost = money(v.cost);
    e["cost_cny"] = cost;
    add_total_tokens(e);
    const Json views = vendor_views(money_settings, e["vendor"].get<std::string>(), cost);
    for (const auto& [key, value] : views.items()) e[key] = value;
    sort_by_cost(e["models"]);
    e["bill_cost_cny"] = money(v.bill);
    log_total += views["log_cost_cny"].get<double>();
    budget_total += views["budget_cny"].get<double>();
    if (!views["balance_cny"].is_null()) {
      balance_total += views["balance_cny"].get<double>();
      if (views["has_api_billing"].get<bool>()) billed_total += views["api_cost_cny"].get<double>();
    }
    vendor_list.push_back(std::move(e));
  }

  Json platform_list = Json::array();
  for (Accumulating& p : platforms) {
    Json& e = p.entry;
    if (e["events"].get<std::int64_t>() == 0 && p.cost == 0) continue;
    const double cost = money(p.cost);
    e["cost_cny"] = cost;
    add_total_tokens(e);
    const Json plan = platform_budget_plan(money_settings, e["key"].get<std::string>(), cost);
    for (const auto& [key, value] : plan.items()) e[key] = value;
    sort_by_cost(e["models"]);
    e["bill_cost_cny"] = money(p.bill);
    platform_list.push_back(std::move(e));
  }
  sort_by_cost(platform_list);

  Json idle = Json::array();
  for (const VendorInfo& info : VENDORS) {
    if (idle.size() == IDLE_VENDORS_SHOWN) break;
    if (vendor_at.count(std::string(info.key))) continue;
    idle.push_back(Json{{"vendor", info.key},
                        {"region", info.region},
                        {"country", info.country},
                        {"website", info.website},
                        {"model_count", info.models.size()},
                        {"has_usage", false},
                        {"budget_cny", money_settings.vendor_budget(info.key)}});
  }

  sort_by_cost(model_rows);
  Json models_top = Json::array();
  for (std::size_t i = 0; i < model_rows.size() && i < MODELS_TOP; ++i) {
    models_top.push_back(model_rows[i]);
  }

  const double api_total = money(get_api_spent_total());
  const Json plan = budget_remaining(log_total, budget_total);
  const double balance_shown = money(balance_total);
  const double billed_shown = money(billed_total);
  // The balance remainder exists only where balances meet vendor billing.
  Json balance_left, balance_text;
  if (balance_total > 0 && billed_total > 0) {
    const double left = money(balance_total - billed_total);
    balance_left = left;
    balance_text = "真实剩余(¥) = " + float_text(balance_shown) + " − " +
                   float_text(billed_shown) + " = ¥" + float_text(left);
  }
  Json totals{
      {"log_estimate_cny", money(log_total)},
      {"api_billing_cny", api_total},
      {"has_api_billing", api_total > 0},
      {"balance_cny", balance_total > 0 ? Json(balance_shown) : Json()},
      {"balance_remaining_cny", balance_left},
      {"budget_cny", money(budget_total)},
      {"budget_remaining_cny", plan["remaining_cny"]},
      {"budget_pct_used", plan["pct_used"]},
      {"budget_formula_display", plan["formula_display"]},
      {"balance_formula_display", balance_text},
      {"spent_cny", money(log_total)},
      {"remaining_cny", plan["remaining_cny"]},
      {"formula_display", plan["formula_display"]}};
  totals.update(bill_headline_json(bill));

  return Json{{"formula_legend", get_formula_legend()},
              {"totals", totals},
              {"api_billing", Json{{"total_cny", api_total}, {"connections", api_connections()}}},
              {"vendors", vendor_list},
              {"models_top", models_top},
              {"platforms", platform_list},
              {"registry_vendors_idle", idle}};
}

Json ledger_budgets() {
  return Json{{"vendor_budgets", get_vendor_budgets()},
              {"platform_budgets", get_platform_budgets()},
              {"formula", get_formula_legend()["remaining_budget"]}};
}

Json save_ledger_budgets(const std::optional<Json>& vendor_budgets,
                         const std::optional<Json>& platform_budgets) {
  save_budgets(vendor_budgets, platform_budgets);
  return Json{{"ok", true},
              {"vendor_budgets", get_vendor_budgets()},
              {"platform_budgets", get_platform_budgets()}};
}

}  // namespace abacor::views
