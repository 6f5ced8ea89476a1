// Insights of the ledger: daily averages, the budget runway, peak hours, the
// cost per tool and short topics the user can act on.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "abacor/money/budgets.h"
#include "abacor/catalogue/platforms.h"
#include "abacor/pricing/cost.h"
#include "abacor/util/time.h"
#include "abacor/catalogue/vendors.h"
#include "abacor/views/event_groups.h"
#include "abacor/store/event_time_rollup.h"
#include "abacor/views/ledger_view.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

constexpr std::size_t TOP_MODELS = 10;
constexpr std::size_t TOP_MODELS_SHOWN = 5;
constexpr std::size_t PEAK_HOURS = 3;
constexpr int RECENT_DAYS = 7;
// Share of the missed cache input taken as avoidable: the first sending of a
// context always misses, repeats need not.
constexpr double AVOIDABLE_MISS_SHARE = 0.5;
constexpr double RUNWAY_MIN_DAILY_COST = 0.01;
constexpr double CACHE_WASTE_SHOWN_ABOVE = 1.0;

// Timestamps the store cannot read an hour from are grouped apart and named
// as such rather than given an hour they do not have.
std::string hour_label(std::int64_t hour) {
  return hour == UNKNOWN_HOUR ? std::string("时间未知") : std::to_string(hour) + ":00";
}

// The CNY that the avoidable share of a model's missed cache input would
// have saved at the cache-hit price: missed input × 0.5 × (miss price − hit
// price). Only models whose price has cache tiers can save anything. Read
// against the topic's text, "输入单价" is the part of the input price a
// cache hit saves: charging the whole price would call money lost that a
// hit still costs.
double cache_waste_cny(const ModelUsage& usage, const PricingSettings& settings) {
  const auto pricing = resolve_effective_pricing(usage.model, settings);
  if (!pricing || !pricing->has_cache_tiers) return 0.0;
  const double saved_per_m = std::max(
      0.0, pricing->input_cache_miss_per_m - pricing->input_cache_hit_per_m.value_or(0.0));
  const double amount = static_cast<double>(usage.input_miss) / 1'000'000.0 * saved_per_m *
                        AVOIDABLE_MISS_SHARE;
  return pricing->currency == "CNY" ? amount : amount * settings.usd_to_cny;
}

Json topic(const char* id, const char* title, std::string value, std::string detail) {
  return Json{{"id", id}, {"title", title}, {"value", std::move(value)}, {"detail", detail}};
}

}  // namespace

Json ledger_insights(const Period* period) {
  const std::string since = utc_date_text(now_utc() - std::chrono::hours(24) * RECENT_DAYS);
  std::vector<EventGroup> groups;
  std::vector<DayUsage> days;
  std::vector<HourCount> hours;
  PricingSettings settings;
  Json platform_budgets, legend;
  double total_budget = 0.0;
  {
    Db db = open_view_db();
    if (period) {
      // The period's own hours, its events all "recent".
      ensure_event_time_rollup(db, ensure_period_rollups(db));
      groups = read_current_event_groups(db, *period);
      for (EventGroup& g : groups) g.recent = true;
      hours = read_hour_counts(db, period->from_utc - period->from_utc % 3600,
                               period->to_utc - period->to_utc % 3600);
    } else {
      groups = read_event_groups(db, since);
      std::int64_t events_total = 0;
      for (const EventGroup& g : groups) events_total += g.events;
      ensure_event_time_rollup(db, events_total);
      days = read_days_since(db, since);
      hours = read_hour_counts(db);
    }
    settings = load_pricing_settings(&db);
    platform_budgets = get_platform_budgets(&db);
    total_budget = total_vendor_budget(&db);
    legend = get_formula_legend(&db);
  }

  // Recent days: the events whose timestamp text is not before the date a
  // week ago, per calendar day; with a period, its events over its days.
  std::int64_t recent_tokens = 0;
  for (const DayUsage& d : days) recent_tokens += d.tokens;
  std::int64_t recent_days = std::max<std::int64_t>(1, static_cast<std::int64_t>(days.size()));
  if (period) {
    recent_tokens = 0;
    for (const EventGroup& g : groups) recent_tokens += g.input_tokens + g.output_tokens;
    recent_days = std::max<std::int64_t>(1, (period->to_utc - period->from_utc + 43200) / 86400);
  }
  const std::int64_t avg_daily_tokens = recent_tokens / recent_days;

  auto models = usage_by_model(groups);
  std::stable_sort(models.begin(), models.end(), [](const ModelUsage& a, const ModelUsage& b) {
    return a.ti + a.t_out > b.ti + b.t_out;
  });
  if (models.size() > TOP_MODELS) models.resize(TOP_MODELS);

  double top_cost = 0.0, cache_waste = 0.0;
  std::int64_t all_tokens = 0, domestic_tokens = 0;
  Json model_costs = Json::array();
  for (const ModelUsage& m : models) {
    const CostBreakdown b = cost_breakdown_from_row(m.row(), settings);
    top_cost += b.cost_cny;
    model_costs.push_back(Json{{"model", m.model ? Json(*m.model) : Json()},
                               {"display", b.model_display},
                               {"cost_cny", b.cost_cny},
                               {"tokens", m.ti + m.t_out},
                               {"events", m.events}});
    cache_waste += cache_waste_cny(m, settings);
    all_tokens += m.ti + m.t_out;
    const auto info = get_model_info(m.model, settings);
    if (info && info->region == "domestic") domestic_tokens += m.ti + m.t_out;
  }

  // The daily cost is what the recent days really cost: every model used on
  // the calendar days of the recent window, priced, divided by the same
  // number of days as the daily tokens. The all-time cost of the top models
  // would count a year of spending as one week's.
  double recent_cost = 0.0;
  {
    std::vector<EventGroup> recent;
    for (const EventGroup& g : groups) {
      if (g.recent) recent.push_back(g);
    }
    for (const ModelUsage& m : usage_by_model(recent)) recent_cost += priced_cost(m, settings);
  }
  const double avg_daily_cost = recent_cost / static_cast<double>(recent_days);

  const double remaining = std::max(0.0, total_budget - top_cost);
  std::optional<std::int64_t> days_left;
  if (avg_daily_cost > RUNWAY_MIN_DAILY_COST) {
    days_left = static_cast<std::int64_t>(std::trunc(remaining / avg_daily_cost));
  }

  Json by_tool = Json::array();
  for (const auto& [s, cost] : priced_sources(groups, settings)) {
    const PlatformInfo* platform = get_platform(s.source);
    by_tool.push_back(Json{{"source", s.source},
                           {"name", platform ? std::string(platform->name) : s.source},
                           {"tokens", s.ti + s.t_out},
                           {"events", s.events},
                           {"cost_cny", money(cost)},
                           {"budget_cny", platform ? platform_budget_in(platform_budgets, platform->key) : 0.0}});
  }

  Json peak_hours = Json::array();
  for (std::size_t i = 0; i < hours.size() && i < PEAK_HOURS; ++i) {
    peak_hours.push_back(hour_label(hours[i].hour));
  }

  Json topics = Json::array();
  if (!model_costs.empty()) {
    const Json* costliest = &model_costs[0];
    for (const Json& e : model_costs) {
      if (e["cost_cny"].get<double>() > (*costliest)["cost_cny"].get<double>()) costliest = &e;
    }
    topics.push_back(topic("top_model", "最贵模型",
                           (*costliest)["display"].get<std::string>() + " · " +
                               fixed((*costliest)["cost_cny"].get<double>(), 2) + " 元",
                           "建议检查是否可用国内等价模型降本"));
  }
  if (days_left) {
    Json t = topic("runway", "预算 runway", "约 " + std::to_string(*days_left) + " 天",
                   std::string(period ? "按所选期间日均 ¥" : "按近7日日均 ¥") + fixed(avg_daily_cost, 2) + " 估算（总预算 ¥" +
                       fixed(total_budget, 0) + "）");
    t["formula_display"] = "天数 = " + fixed(remaining, 2) + " ÷ " + fixed(avg_daily_cost, 2);
    topics.push_back(std::move(t));
  }
  for (const Json& tool : by_tool) {
    if (tool["source"] != "cursor") continue;
    topics.push_back(topic("cursor_usage", "Cursor 用量",
                           thousands(tool["tokens"].get<std::int64_t>()) + " tokens · ¥" +
                               float_text(tool["cost_cny"].get<double>()),
                           "含 Composer / 多模型路由，可在账单中心查看明细"));
    break;
  }
  if (cache_waste > CACHE_WASTE_SHOWN_ABOVE) {
    Json t = topic("cache_waste", "缓存未命中损失", "≈ ¥" + fixed(cache_waste, 2),
                   "重复上下文未走缓存，约按输入 Token 50% 估算浪费");
    t["formula_display"] = "浪费(¥) ≈ 未命中输入Token × 0.5 × 输入单价";
    topics.push_back(std::move(t));
  }
  if (domestic_tokens > 0) {
    const double share = static_cast<double>(domestic_tokens) / static_cast<double>(all_tokens) * 100.0;
    topics.push_back(topic("domestic_mix", "国内模型占比",
                           std::to_string(static_cast<std::int64_t>(round_half_even(share, 0))) + "%",
                           "国内模型通常具更高 tokens/元 性价比"));
  }

  Json top_models = Json::array();
  for (std::size_t i = 0; i < model_costs.size() && i < TOP_MODELS_SHOWN; ++i) {
    top_models.push_back(model_costs[i]);
  }
  return Json{{"avg_daily_tokens", avg_daily_tokens},
              {"avg_daily_cost_cny", money(avg_daily_cost)},
              {"days_until_budget_exhausted", days_left ? Json(*days_left) : Json()},
              {"peak_hours", peak_hours},
              {"by_tool", by_tool},
              {"top_models", top_models},
              {"user_topics", topics},
              {"formula_legend", legend}};
}

}  // namespace abacor::views
