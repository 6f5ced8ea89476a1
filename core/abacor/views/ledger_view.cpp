/*
 * Builds the ledger's answers as JSON: the summary of spending per vendor, platform and model, and
 * the budgets. The summary reads usage groups per model and source, prices each one, and adds it
 * to its vendor and, where the source is a known platform, to that platform. Money is summed
 * unrounded per entry and rounded when the entry is finished; the totals then add the rounded
 * vendor figures. With a period, budgets are compared with the whole calendar months it touches,
 * which needs usage from outside the period as well. The first group read brings the rollups up to
 * date, and the later reads on the same connection rely on that.
 */
#include "abacor/views/ledger_view.h"

#include "abacor/views/bill_view.h"

#include <algorithm>
#include <functional>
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
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"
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
  // Each entry must hold a number under `key`, because get<double> throws on null.
  std::stable_sort(list.begin(), list.end(), [key](const Json& a, const Json& b) {
    return a[key].get<double>() > b[key].get<double>();
  });
}

// What the vendor and platform figures read, read once per request: the
// summary meets a score of vendors, and three store connections per vendor
// (budget, balance, billing) cost more than the rest of the summary.
class MoneySettings {
 public:
  // All four reads happen here, so the lookups below work on one set of values and do not go back
  // to the store.
  explicit MoneySettings(Db& db)
      : vendor_budgets_(get_vendor_budgets(&db)),
        platform_budgets_(get_platform_budgets(&db)),
        balances_(read_account_balances(db)),
        billed_by_model_(api_spent_by_model(db)) {}

  double vendor_budget(std::string_view vendor) const {
    return vendor_budget_in(vendor_budgets_, vendor);
  }

  double platform_budget(std::string_view key) const {
    return platform_budget_in(platform_budgets_, key);
  }

  // The key carries its kind as a prefix, as in "vendor:" plus the vendor. A missing entry and a
  // null balance both give nullopt, which keeps an unknown balance apart from a balance of 0.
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

// What a monthly budget is compared with: all time (no period), or the
// whole calendar months a period touches, the budget counted once per month.
struct BudgetBasis {
  // Not owned: it points into a map of the caller, which must outlive this object. Null means all
  // time.
  const std::map<std::string, double>* spent = nullptr;  // per vendor or platform key
  // Stays at least 1, since the summary divides by it.
  int months = 1;
  std::string months_text;  // "2027-01" or "2026-12 至 2027-01"

  // With a period, `all_time` is ignored and a key absent from the map has spent 0. Falling back
  // to the passed cost would mix the period's spend with that of whole months.
  double spent_of(const std::string& key, double all_time) const {
    if (!spent) return all_time;
    const auto it = spent->find(key);
    return money(it == spent->end() ? 0.0 : it->second);
  }
  // A monthly budget of 300 over 2 months is compared as 600. The text before the formula names
  // the months, so that the reader can see where the larger budget comes from.
  Json plan(double spent_cny, double monthly_budget) const {
    Json plan = budget_remaining(spent_cny, monthly_budget * months);
    if (!spent) return plan;
    const std::string scope =
        months == 1 ? months_text + " 月花费对比月度预算："
                    : months_text + " 共 " + std::to_string(months) + " 个月，预算 = 月度预算 × " +
                          std::to_string(months) + "：";
    plan["formula_display"] = scope + plan["formula_display"].get<std::string>();
    return plan;
  }
};

// The money figures of one vendor: the log estimate against its budget, and
// its account balance against its vendor billing only.
Json vendor_views(const MoneySettings& money_settings, const std::string& vendor,
                  double log_cost_cny, const BudgetBasis& basis) {
  // Rounded before the test below, so an amount that rounds to zero counts as no billing.
  const double api_cost = money(money_settings.api_spent(vendor));
  const bool has_billing = api_cost > 0;
  const Json plan =
      basis.plan(basis.spent_of(vendor, log_cost_cny), money_settings.vendor_budget(vendor));
  const auto balance = money_settings.balance("vendor:" + vendor);
  Json view;
  // Three cases: with a balance and billing the remainder is worked out; with a balance alone it
  // is shown as pending; without a balance `view` stays null and the balance fields come out null.
  // The log estimate is not set against the balance in any of them.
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
  // Indexing is done only on a filled view, so a vendor without a balance gets nulls here.
  auto from_view = [&view](const char* key) { return view.is_null() ? Json() : view[key]; };
  // These keys have to match VENDOR_VIEW_KEYS: the summary copies them over the placeholders of
  // the vendor entry, and a key not listed there would be added after the others.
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

// The platform counterpart of vendor_views. No vendor billing or balance is looked up per
// platform, so the mode is "budget" in every case.
Json platform_budget_plan(const MoneySettings& money_settings, const std::string& key,
                          double log_cost_cny, const BudgetBasis& basis) {
  const Json plan =
      basis.plan(basis.spent_of(key, log_cost_cny), money_settings.platform_budget(key));
  return Json{{"log_cost_cny", money(log_cost_cny)},
              {"api_cost_cny", nullptr},
              {"has_api_billing", false},
              {"budget_cny", plan["budget_cny"]},
              {"budget_remaining_cny", plan["remaining_cny"]},
              {"budget_pct_used", plan["pct_used"]},
              {"budget_formula_display", plan["formula_display"]},
              {"remaining_mode", "budget"}};
}

// Tokens and events are added up inside `entry` itself, while money is kept beside it so that it
// is rounded once and not at each group.
struct Accumulating {
  Json entry;        // the answer's object, figures filled in at the end
  double cost = 0.0;  // unrounded sum of the group costs
  double bill = 0.0;  // unrounded sum of the groups' bill-level estimates
};

// The counts start as integer zeros because add_usage reads them back before adding; a null there
// would throw. The view keys are placeholders until vendor_views has run.
Json new_vendor_entry(const std::string& vendor, const std::string& region) {
  Json v{{"vendor", vendor}, {"region", region}, {"input_tokens", 0}, {"output_tokens", 0},
         {"events", 0},      {"cost_cny", 0.0}};
  for (const char* key : VENDOR_VIEW_KEYS) v[key] = nullptr;
  v["models"] = Json::array();
  return v;
}

// `entry` must already hold the three counts as integers.
void add_usage(Json& entry, const ModelUsage& g) {
  entry["input_tokens"] = entry["input_tokens"].get<std::int64_t>() + g.ti;
  entry["output_tokens"] = entry["output_tokens"].get<std::int64_t>() + g.t_out;
  entry["events"] = entry["events"].get<std::int64_t>() + g.events;
}

// Call it after the last add_usage of the entry, since the sum does not follow later additions.
void add_total_tokens(Json& entry) {
  entry["total_tokens"] =
      entry["input_tokens"].get<std::int64_t>() + entry["output_tokens"].get<std::int64_t>();
}

Json api_connections(Db& db) {
  Json out = Json::array();
  for (const Json& c : read_api_connection_summaries(db)) {
    const double spent = c["spent_cny"].is_null() ? 0.0 : c["spent_cny"].get<double>();
    // A connection is left out only when it has neither positive spending nor a balance; one with
    // a balance and no spending yet is still listed.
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

// The vendor a usage group is counted under: the effective pricing's, else
// the registry's by name, else (a name the price catalogue knows) the bill
// figures', else 未识别厂商.
std::string vendor_of(const std::string& name, const std::optional<EffectivePricing>& pricing,
                      const BillModel* billed) {
  if (pricing) return pricing->vendor;
  // The argument of value_or is evaluated even when the registry knows the name, so `billed` has
  // to be tested for null here in any case.
  return get_vendor_for_model(name).value_or(billed && !billed->vendor.empty()
                                                 ? billed->vendor
                                                 : std::string(UNKNOWN_VENDOR));
}

// A null and an empty model share this name but remain separate groups, so one source can give two
// rows called "unknown".
std::string usage_name(const ModelUsage& g) {
  return g.model && !g.model->empty() ? *g.model : "unknown";
}

// The log estimate of the groups per vendor and per platform key.
struct SpentBy {
  // Both maps hold unrounded sums.
  std::map<std::string, double> vendor;
  // Sources that get_platform does not know are missing here, though their cost is in the vendor
  // map.
  std::map<std::string, double> platform;
  double total = 0.0;
};
// `billed_model` finds a model's bill figures (for its vendor), or is empty.
using BilledModel = std::function<const BillModel*(const std::optional<std::string>&)>;
// The cost is priced from the group's own row, while the vendor is looked up by the display-safe
// name, in the same way as in the summary, so that both put a group under the same vendor key.
SpentBy spent_by(const std::vector<ModelUsage>& groups, const PricingSettings& settings,
                 const BilledModel& billed_model) {
  SpentBy out;
  for (const ModelUsage& g : groups) {
    const std::string name = usage_name(g);
    const double cost = cost_breakdown_from_row(g.row(), settings).cost_cny;
    out.vendor[vendor_of(name, resolve_effective_pricing(name, settings),
                         billed_model ? billed_model(g.model) : nullptr)] += cost;
    if (const PlatformInfo* p = get_platform(g.source)) out.platform[std::string(p->key)] += cost;
    out.total += cost;
  }
  return out;
}

// The whole calendar months (in `zone`) that `period` touches.
Period budget_months(const Period& period, const TimeZone& zone, int& months) {
  // Takes "YYYY-MM-DD" dates. For 2026-12-20 to 2027-01-05 the month count is (2027 − 2026) × 12 +
  // (1 − 12) + 1 = 2.
  const int y0 = std::stoi(period.since.substr(0, 4)), m0 = std::stoi(period.since.substr(5, 2));
  const int y1 = std::stoi(period.until.substr(0, 4)), m1 = std::stoi(period.until.substr(5, 2));
  months = (y1 - y0) * 12 + (m1 - m0) + 1;
  // The end is the first of the following month; after December that is January of the next year.
  const int ya = m1 == 12 ? y1 + 1 : y1;
  const unsigned ma = m1 == 12 ? 1u : static_cast<unsigned>(m1 + 1);
  Period w;
  w.key = "budget_months";
  w.since = period.since.substr(0, 8) + "01";
  w.from_utc = zone.midnight_utc(y0, static_cast<unsigned>(m0), 1);
  w.to_utc = zone.midnight_utc(ya, ma, 1);
  // The end is exclusive, so the date one second before it is the last day of the last month,
  // whatever its length.
  w.until = zone.local_date(w.to_utc - 1);
  return w;
}

int day_of(const std::string& date) { return std::stoi(date.substr(8, 2)); }

// The current month's pace in `zone`: spent so far, the linear projection
// to the month's end and the day the total vendor budget runs out at it.
// `period_groups` are the groups of `period`, reused when it is this month.
Json month_pace(Db& db, const PricingSettings& settings, const TimeZone& zone, const Period& period,
                const std::vector<ModelUsage>& period_groups) {
  const auto month = resolve_period(std::string("month"), std::nullopt, std::nullopt, zone, now_utc());
  int months = 1;
  const Period whole = budget_months(*month, zone, months);
  // The bounds are compared rather than the key, so a custom range that covers exactly this month
  // also saves the second read. When they differ, the month is read without refreshing the
  // rollups, which the caller must have done.
  const bool same = month->from_utc == period.from_utc && month->to_utc == period.to_utc;
  // Summed as the totals sum the vendors: each vendor's estimate rounded first.
  double spent = 0.0;
  // The loop is bound to a member of the returned object, which keeps that whole object alive
  // until the loop ends.
  for (const auto& [vendor, cost] :
       spent_by(same ? period_groups : usage_by_model_and_source(read_current_event_groups(db, *month)),
                settings, {})
           .vendor) {
    spent += money(cost);
  }
  spent = money(spent);
  const double budget = money(total_vendor_budget(&db));
  // Day numbers serve as day counts because both ranges begin on the 1st. With 200 spent by the
  // 10th of a 31-day month, the formula text reads 200 ÷ 10 × 31 = 620.
  const int elapsed = day_of(month->until), days = day_of(whole.until);
  const BudgetPace pace = budget_pace(spent, budget, elapsed, days);
  const double projected = money(pace.projected_cny);
  // The run-out date joins the "YYYY-MM-" part of the month's first day with the day number padded
  // to two digits, so day 9 becomes "09". It is null when the pace gives no such day.
  return Json{
      {"month_spent_cny", spent},
      {"month_projected_cny", projected},
      {"month_budget_cny", budget},
      {"budget_runs_out_on",
       pace.runs_out_day ? Json(whole.since.substr(0, 8) + (*pace.runs_out_day < 10 ? "0" : "") +
                                std::to_string(*pace.runs_out_day))
                         : Json()},
      {"month_pace_formula", "月底预计(¥) = 本月已花 " + float_text(spent) + " ÷ " +
                                 std::to_string(elapsed) + " 天 × " + std::to_string(days) +
                                 " 天 = ¥" + float_text(projected)}};
}

}  // namespace

Json ledger_formulas() { return Json{{"legend", get_formula_legend()}}; }

namespace {

// Both the summary and the budget answer come from here, so their figures agree. A null `period`
// means all time.
Json summary_on(Db& db, const Period* period, const TimeZone& zone) {
  // Has to come before the reads below: with a period it brings both rollups up to date, and
  // read_current_event_groups does not do so itself.
  const std::vector<EventGroup> period_groups = read_event_groups(db, period);
  const auto groups = usage_by_model_and_source(period_groups);
  const PricingSettings settings = load_pricing_settings(&db);
  const MoneySettings money_settings(db);
  const BillFigures bill = compute_bill_figures(db, std::nullopt, period);
  // With a period, budgets meet the spend of the calendar months it touches.
  BudgetBasis basis;
  // Declared beside `basis` and outside the block because `basis` keeps a pointer into it until
  // the answer is built.
  SpentBy window_spent;
  if (period) {
    // Also sets basis.months through the reference parameter.
    const Period window = budget_months(*period, zone, basis.months);
    // The months' groups are the period's and those of the days before and
    // after it in its first and last month: a long period is read once.
    std::vector<EventGroup> window_groups = period_groups;
    // For 2026-12-20 to 2027-01-05 the edges are 1 to 19 December and 6 to 31 January. They meet
    // the period at its bounds without overlapping, so no event is counted twice.
    Period before = window, after = window;
    before.to_utc = period->from_utc;
    after.from_utc = period->to_utc;
    for (const Period* edge : {&before, &after}) {
      // A period that starts on the 1st has nothing before it, and one that ends with its month
      // has nothing after it.
      if (edge->from_utc >= edge->to_utc) continue;
      for (EventGroup& g : read_current_event_groups(db, *edge)) window_groups.push_back(std::move(g));
    }
    // A model used only around the period takes its vendor from all time's figures.
    std::optional<BillFigures> all_time;
    // The all-time figures are computed at the first miss and then reused, so a request that needs
    // none does not pay for them. The pointers returned lead into `bill` or `all_time`, and both
    // outlive the call to spent_by.
    const BilledModel billed_model = [&](const std::optional<std::string>& model) {
      if (const BillModel* m = bill.find(model)) return m;
      if (!all_time) all_time = compute_bill_figures(db);
      return all_time->find(model);
    };
    window_spent = spent_by(usage_by_model_and_source(window_groups), settings, billed_model);
    basis.spent = &window_spent.vendor;
    basis.months_text = basis.months == 1 ? window.since.substr(0, 7)
                                          : window.since.substr(0, 7) + " 至 " +
                                                window.until.substr(0, 7);
  }

  std::vector<Accumulating> vendors;
  // Holds positions rather than pointers, because `vendors` may move its entries as it grows.
  std::map<std::string, std::size_t> vendor_at;
  std::vector<Accumulating> platforms;
  // One entry per platform, in the order of PLATFORMS; the grouping loop finds a platform's entry
  // by its position there.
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
    const std::string name = usage_name(g);
    const PriceSpec* record = get_price_spec(name);
    const auto pricing = resolve_effective_pricing(name, settings);
    const BillModel* billed = bill.find(g.model);
    // A name the price catalogue knows has its vendor even when the registry does not.
    const std::string vendor = vendor_of(name, pricing, billed);
    // Priced under the group's own model, so a null or empty one is "未知模型".
    const CostBreakdown b = cost_breakdown_from_row(g.row(), settings);
    // Takes only this source's part of the model's bill. A model used through two sources forms
    // two groups, and adding its full cost to each would count it twice. It stays 0 when the bill
    // has no figure for the pair.
    double bill_cost = 0.0;
    if (billed) {
      const auto it = billed->cost_by_source.find(g.source);
      if (it != billed->cost_by_source.end()) bill_cost = it->second;
    }

    // The size before the insertion is the position the new entry will take, so a fresh vendor
    // must be pushed before `at` is used as an index.
    auto [at, fresh] = vendor_at.try_emplace(vendor, vendors.size());
    if (fresh) {
      // The region is looked for in the order in which the vendor was. The bill's suggestion
      // counts only when it belongs to the vendor chosen, otherwise the entry could pair one
      // vendor with another's region.
      const std::string region = pricing  ? pricing->region
                                 : record ? std::string(record->region)
                                 : billed && billed->suggestion && billed->vendor == vendor ? billed->suggestion->region
                                          : "unknown";
      vendors.push_back({new_vendor_entry(vendor, region)});
    }
    // Taken after the push above, which could have made an earlier reference invalid.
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
      // Keys already in the row are overwritten by the bill's. bill_cost_cny is set afterwards so
      // that it ends up as this source's part.
      row.update(bill_model_json(*billed));
      row["bill_cost_cny"] = round_half_even(bill_cost, 4);
    }
    v.entry["models"].push_back(row);
    model_rows.push_back(row);

    if (const PlatformInfo* p = get_platform(g.source)) {
      // get_platform gives a pointer into PLATFORMS, so the difference is the index of the entry
      // made above.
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

  // Sorted by the unrounded sums, so vendors whose rounded costs look equal can still have a
  // definite order.
  std::stable_sort(vendors.begin(), vendors.end(),
                   [](const Accumulating& a, const Accumulating& b) { return a.cost > b.cost; });
  double log_total = 0, budget_total = 0, balance_total = 0, billed_total = 0, budget_spent = 0;
  Json vendor_list = Json::array();
  for (Accumulating& v : vendors) {
    Json& e = v.entry;
    // The rounded cost goes into the entry, the views and the totals, so the total is the sum of
    // the figures shown.
    const double cost = money(v.cost);
    e["cost_cny"] = cost;
    add_total_tokens(e);
    const Json views = vendor_views(money_settings, e["vendor"].get<std::string>(), cost, basis);
    for (const auto& [key, value] : views.items()) e[key] = value;
    sort_by_cost(e["models"]);
    e["bill_cost_cny"] = money(v.bill);
    log_total += views["log_cost_cny"].get<double>();
    // Kept apart from log_total: with a period this is the spend of the whole months, while
    // log_total covers the period alone.
    budget_spent += basis.spent_of(e["vendor"].get<std::string>(), cost);
    budget_total += views["budget_cny"].get<double>();
    if (!views["balance_cny"].is_null()) {
      balance_total += views["balance_cny"].get<double>();
      // Billing counts only for vendors that also have a balance. If A has a balance of 100 and 30
      // billed, and B has 50 billed but no balance, the remainder is 100 − 30 = 70.
      if (views["has_api_billing"].get<bool>()) billed_total += views["api_cost_cny"].get<double>();
    }
    // The entry is moved out here, so nothing may read `e` after this.
    vendor_list.push_back(std::move(e));
  }

  Json platform_list = Json::array();
  for (Accumulating& p : platforms) {
    Json& e = p.entry;
    // Platforms without use are left out of the answer; every one of them has an entry up to this
    // point.
    if (e["events"].get<std::int64_t>() == 0 && p.cost == 0) continue;
    const double cost = money(p.cost);
    e["cost_cny"] = cost;
    add_total_tokens(e);
    // A copy keeps the months and their text but takes the spend by platform key; the vendor map
    // has other keys. Without a period the pointer stays null and the platform's own cost is used.
    BudgetBasis platform_basis = basis;
    if (period) platform_basis.spent = &window_spent.platform;
    const Json plan =
        platform_budget_plan(money_settings, e["key"].get<std::string>(), cost, platform_basis);
    for (const auto& [key, value] : plan.items()) e[key] = value;
    sort_by_cost(e["models"]);
    e["bill_cost_cny"] = money(p.bill);
    platform_list.push_back(std::move(e));
  }
  // Ties keep the order of PLATFORMS, as the sort is stable.
  sort_by_cost(platform_list);

  Json idle = Json::array();
  for (const VendorInfo& info : VENDORS) {
    if (idle.size() == IDLE_VENDORS_SHOWN) break;
    // `vendor_at` holds each vendor that had a group, so what remains are known vendors without
    // use in the period.
    if (vendor_at.count(std::string(info.key))) continue;
    idle.push_back(Json{{"vendor", info.key},
                        {"region", info.region},
                        {"country", info.country},
                        {"website", info.website},
                        {"model_count", info.models.size()},
                        {"has_usage", false},
                        {"budget_cny", money_settings.vendor_budget(info.key)}});
  }

  // The rows are per model and source, so one model can take several of the places at the top.
  sort_by_cost(model_rows);
  Json models_top = Json::array();
  for (std::size_t i = 0; i < model_rows.size() && i < MODELS_TOP; ++i) {
    models_top.push_back(model_rows[i]);
  }

  const double api_total = money(read_api_spent_total(db));
  // budget_total already counts each budget once per month, and plan multiplies by the months
  // again, hence the division. Two budgets of 300 over 2 months give 1200 ÷ 2 = 600, which plan
  // turns back into 1200.
  const Json plan = basis.plan(budget_spent, budget_total / basis.months);
  const double balance_shown = money(balance_total);
  const double billed_shown = money(billed_total);
  // The balance remainder exists only where balances meet vendor billing.
  Json balance_left, balance_text;
  // Both sums must be positive; otherwise the remainder and its text stay null.
  if (balance_total > 0 && billed_total > 0) {
    const double left = money(balance_total - billed_total);
    balance_left = left;
    balance_text = "真实剩余(¥) = " + float_text(balance_shown) + " − " +
                   float_text(billed_shown) + " = ¥" + float_text(left);
  }
  // spent_cny, remaining_cny and formula_display repeat figures given above under longer names.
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
  // The pace keys exist only with a period, and ledger_budgets depends on them in that case.
  if (period) totals.update(month_pace(db, settings, zone, *period, groups));
  return Json{{"formula_legend", get_formula_legend(&db)},
              {"totals", totals},
              {"api_billing", Json{{"total_cny", api_total}, {"connections", api_connections(db)}}},
              {"vendors", vendor_list},
              {"models_top", models_top},
              {"platforms", platform_list},
              {"registry_vendors_idle", idle}};
}

}  // namespace

Json ledger_summary(const Period* period, const TimeZone& zone) {
  Db db = open_view_db();
  return summary_on(db, period, zone);
}

Json ledger_budgets(const Period* period, const TimeZone& zone) {
  Db db = open_view_db();
  Json reply{{"vendor_budgets", get_vendor_budgets(&db)},
             {"platform_budgets", get_platform_budgets(&db)},
             {"formula", get_formula_legend(&db)["remaining_budget"]}};
  // Without a period only the stored budgets are given, and the cost of building a summary is
  // saved.
  if (!period) return reply;
  // The whole summary is built and then cut down, so that the budget figures are the same as those
  // ledger_summary gives for this period.
  const Json summary = summary_on(db, period, zone);
  // Vendors and platforms differ only in the name of their identifying key, which is passed in.
  // Entries without use are not in the summary's lists and so get no row.
  auto budget_rows = [](const Json& list, const char* key) {
    Json rows = Json::array();
    for (const Json& e : list) {
      rows.push_back(Json{{key, e[key]},
                          {"budget_cny", e["budget_cny"]},
                          {"budget_remaining_cny", e["budget_remaining_cny"]},
                          {"budget_pct_used", e["budget_pct_used"]},
                          {"budget_formula_display", e["budget_formula_display"]}});
    }
    return rows;
  };
  const Json& totals = summary["totals"];
  Json month{{"budget_cny", totals["budget_cny"]},
             {"budget_remaining_cny", totals["budget_remaining_cny"]},
             {"budget_pct_used", totals["budget_pct_used"]},
             {"budget_formula_display", totals["budget_formula_display"]}};
  // The period is not null here, so month_pace has put all five keys into the totals.
  for (const char* key : {"month_spent_cny", "month_projected_cny", "month_budget_cny",
                          "budget_runs_out_on", "month_pace_formula"}) {
    month[key] = totals[key];
  }
  reply["budget_spent"] = Json{{"vendors", budget_rows(summary["vendors"], "vendor")},
                               {"platforms", budget_rows(summary["platforms"], "key")},
                               {"totals", month}};
  return reply;
}

Json save_ledger_budgets(const std::optional<Json>& vendor_budgets,
                         const std::optional<Json>& platform_budgets) {
  // Saving comes first, so the reply shows the budgets as they are read back and not as they were
  // sent.
  save_budgets(vendor_budgets, platform_budgets);
  return Json{{"ok", true},
              {"vendor_budgets", get_vendor_budgets()},
              {"platform_budgets", get_platform_budgets()}};
}

}  // namespace abacor::views
