/*
 * Answers questions about models as JSON: usage and cost by vendor and by region, a searchable
 * list, one model in depth, its daily trend and its lifecycle. The usage views share one path:
 * open the database, read event groups, sum them per model, load the pricing settings once, then
 * price each sum. Two cost figures can stand side by side, the registry estimate and the bill,
 * joined by model name. Dates and activity come from stored rollups instead, which have to be
 * brought up to date before they are read. The price catalogue view needs no events at all.
 */
#include "abacor/views/models_view.h"

#include "abacor/views/bill_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "abacor/catalogue/vendors.h"
#include "abacor/log.h"
#include "abacor/pricing/cost.h"
#include "abacor/store/analysis_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/util/numbers.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"
#include "abacor/store/event_hour_rollup.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

// The shared bucket for models to which neither pricing, catalogue, name lookup nor bill gives a
// vendor. It is both the grouping key and the text shown.
constexpr const char* UNKNOWN_VENDOR = "未识别厂商";

// The catalogue record, or nothing when there is none or the lookup fails.
std::optional<ModelInfo> catalogue_record(const std::string& model, const PricingSettings& settings) {
  // A failed lookup costs one model its record; if it threw, the whole reply would be lost over a
  // single name.
  try {
    return get_model_info(model, settings);
  } catch (const std::exception& e) {
    log::get("abacor.views")->warn("catalogue lookup of {} failed: {}", model, e.what());
    return std::nullopt;
  }
}

// Whole days from a zoned timestamp text to now; nullopt when it carries no
// zone or cannot be read.
std::optional<std::int64_t> days_since(const std::string& timestamp) {
  const auto t = parse_zoned_time(timestamp);
  if (!t) return std::nullopt;
  return whole_days_between(*t, now_utc());
}

// A model absent from the groups gives zero usage with its name still set, so model_detail can
// price the result without a special case.
ModelUsage usage_of(const std::vector<EventGroup>& groups, const std::string& model) {
  ModelUsage u;
  u.model = model;
  for (const EventGroup& g : groups) {
    if (g.model == model) u.add(g);
  }
  return u;
}

// Sums stay unrounded here, so region_figures rounds each figure once and regional_comparison can
// compare exact values.
struct RegionTotals {
  std::int64_t tokens = 0;
  double cost = 0.0;
  std::int64_t events = 0;
  std::int64_t cache_hits = 0;
};

// The floors on the divisors keep an empty or free region from dividing by zero: 5000 tokens at no
// cost give an efficiency of 5000 / 0.01 = 500000. The shares are taken of the totals passed in,
// so 3000 of 4000 tokens is 75.0.
Json region_figures(const RegionTotals& r, std::int64_t all_tokens, double all_cost) {
  return Json{
      {"tokens", r.tokens},
      {"cost_cny", money(r.cost)},
      {"efficiency",
       static_cast<std::int64_t>(round_half_even(static_cast<double>(r.tokens) / std::max(r.cost, 0.01), 0))},
      {"cache_hit_rate", round_half_even(static_cast<double>(r.cache_hits) /
                                             static_cast<double>(std::max<std::int64_t>(r.events, 1)) * 100.0,
                                         1)},
      {"tokens_pct", round_half_even(static_cast<double>(r.tokens) /
                                         static_cast<double>(std::max<std::int64_t>(all_tokens, 1)) * 100.0,
                                     1)},
      {"cost_pct", round_half_even(r.cost / std::max(all_cost, 0.01) * 100.0, 1)}};
}

// Gives one idle tag at most, then perhaps a cache tag, and the healthy tag only when neither
// applied. 65 idle days with 50 events and a rate of 12.5 yield two tags, so the array is never
// empty.
Json governance_tags(std::int64_t idle_days, std::int64_t events, double cache_rate) {
  Json tags = Json::array();
  auto tag = [&](const char* label, const char* severity, const std::string& description) {
    tags.push_back(Json{{"label", label}, {"severity", severity}, {"description", description}});
  };
  // The longest span is tested first: 95 days passes all three tests and has to get the strongest
  // label.
  if (idle_days >= 90) {
    tag("僵尸模型（≥90天）", "high", "连续 90 天以上零调用，建议下线");
  } else if (idle_days >= 60) {
    tag("疑似废弃（≥60天）", "medium", "连续 60 天以上零调用");
  } else if (idle_days >= 30) {
    tag("不活跃（≥30天）", "low", "近 30 天无调用记录");
  }
  // A model with no events has a rate of 0.0, so without the event minimum it would be tagged for
  // poor cache use. Exactly 10 events is still too few.
  if (cache_rate < 20.0 && events > 10) {
    tag("低缓存利用率", "medium", "缓存命中率仅 " + float_text(cache_rate) + "%，建议启用 caching");
  }
  if (tags.empty()) tag("健康", "info", "模型运行正常");
  return tags;
}

// Both branches return the same keys, so a reader needs no test for missing pricing. Without
// pricing the cache hit price is 0.0; with pricing that lacks one, it is null.
Json unit_prices(const std::optional<EffectivePricing>& p) {
  if (!p) {
    return Json{{"input_price_per_m", 0.0},      {"output_price_per_m", 0.0},
                {"input_cache_hit_per_m", 0.0},  {"input_cache_miss_per_m", 0.0},
                {"currency", "CNY"}};
  }
  // The plain input price is the cache miss price, which is why the same value appears under two
  // keys.
  return Json{{"input_price_per_m", p->input_cache_miss_per_m},
              {"output_price_per_m", p->output_per_m},
              {"input_cache_hit_per_m", p->input_cache_hit_per_m ? Json(*p->input_cache_hit_per_m) : Json()},
              {"input_cache_miss_per_m", p->input_cache_miss_per_m},
              {"currency", p->currency}};
}

// The model's events in the period per local day of `zone`, days ascending,
// from the hour rollup: an hour belongs to the local day holding its last
// second, as the period's ends take the UTC hour holding them. The caller
// has brought the rollups up to date (ensure_period_rollups).
std::vector<DayFigures> model_days(Db& db, const std::string& model, const Period& period,
                                   const TimeZone& zone) {
  // The start hour is included and the end hour is not, so adjoining periods share no hour. The
  // model_null test keeps out rows flagged as having no model, whatever their model column holds.
  // Every positive cache_hit code counts here, which is wider than the read-only rate in
  // model_detail.
  SQLite::Statement q(db,
                      "SELECT hour, SUM(events), SUM(input_tokens), SUM(output_tokens), "
                      "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END) FROM event_hour_rollup "
                      "WHERE hour >= ?1 AND hour < ?2 AND model = ?3 AND model_null = 0 "
                      "GROUP BY hour");
  q.bind(1, utc_hour_key(period.from_utc));
  q.bind(2, utc_hour_key(period.to_utc));
  q.bind(3, model);
  // Several UTC hours fall on one local day, so they are added up under its date; the ordered map
  // also yields the days in sequence.
  std::map<std::string, DayFigures> days;
  while (q.executeStep()) {
    const auto at = parse_utc_text(q.getColumn(0).getString() + ":00:00");
    // An hour key that cannot be read is left out of the trend instead of failing the call.
    if (!at) continue;
    const std::int64_t utc =
        std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
    // 3599 seconds reach the last second of the hour. In a zone at +5:30 the local day starts at
    // 18:30 UTC, so the 18:00 hour ends at 00:29:59 local and goes to the new day. Its first
    // second would put it on the day before.
    const std::string date = zone.local_date(utc + 3599);
    DayFigures& d = days[date];
    d.day = date;
    d.events += q.getColumn(1).getInt64();
    d.input_tokens += q.getColumn(2).getInt64();
    d.output_tokens += q.getColumn(3).getInt64();
    d.cache_hit_events += q.getColumn(4).getInt64();
  }
  std::vector<DayFigures> out;
  for (auto& [date, d] : days) {
    // Days without events are dropped, not filled with zeros, so a trend can have gaps between
    // dates.
    if (d.events != 0) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Makes one pass over the models to fill the vendors, a second to round their costs and total the
// regions, and then sorts. A model's figures go into its vendor's sums and into its own entry
// under that vendor.
Json vendors_summary(const Period* period) {
  Db db = open_view_db();
  const std::vector<EventGroup> groups = read_event_groups(db, period);
  const PricingSettings settings = load_pricing_settings(&db);
  const BillFigures bill = compute_bill_figures(db, std::nullopt, period);
  std::vector<Json> vendors;
  // Holds each vendor's position, which is the same in vendors, costs and bill_costs. The three
  // must grow together, and vendors may be sorted only after the last use of these positions.
  std::map<std::string, std::size_t> index;
  // Costs are summed here unrounded and written to the JSON once at the end, so rounding errors do
  // not build up from model to model.
  std::vector<double> costs, bill_costs;
  for (const ModelUsage& u : usage_by_model(groups)) {
    // Usage without a model name joins no vendor, so the vendors' tokens can add up to less than
    // all the groups hold.
    if (!u.model) continue;
    const auto pricing = resolve_effective_pricing(*u.model, settings);
    const auto info = catalogue_record(*u.model, settings);
    const BillModel* billed = bill.find(u.model);
    // The first source with a non-empty answer wins: effective pricing, then the catalogue record,
    // then the lookup by name, then the bill.
    std::string vendor = pricing ? pricing->vendor : "";
    if (vendor.empty() && info) vendor = info->vendor;
    if (vendor.empty()) vendor = get_vendor_for_model(*u.model).value_or("");
    // A name the price catalogue knows has its vendor even when the registry does not.
    if (vendor.empty() && billed) vendor = billed->vendor;
    if (vendor.empty()) vendor = UNKNOWN_VENDOR;
    const CostBreakdown b = cost_breakdown_from_row(u.row(), settings);
    auto [it, fresh] = index.try_emplace(vendor, vendors.size());
    // Only the first model of a vendor gets here, and it settles the vendor's region; later models
    // just add their figures.
    if (fresh) {
      std::string region = pricing ? pricing->region : "";
      if (region.empty() && info) region = info->region;
      if (region.empty() && billed && billed->suggestion) region = billed->suggestion->region;
      if (region.empty()) region = "unknown";
      vendors.push_back(Json{{"vendor", vendor},
                             {"region", region},
                             {"input_tokens", 0},
                             {"output_tokens", 0},
                             {"events", 0},
                             {"models", Json::array()},
                             {"cost_cny", 0.0}});
      costs.push_back(0.0);
      bill_costs.push_back(0.0);
    }
    // Taken after the push_back above, since growing the vector can move its elements and leave an
    // earlier reference dangling.
    Json& v = vendors[it->second];
    v["input_tokens"] = v["input_tokens"].get<std::int64_t>() + u.ti;
    v["output_tokens"] = v["output_tokens"].get<std::int64_t>() + u.t_out;
    v["events"] = v["events"].get<std::int64_t>() + u.events;
    costs[it->second] += b.cost_cny;
    // A model the bill does not hold adds nothing here, though its registry estimate is still
    // counted above.
    if (billed) bill_costs[it->second] += billed->cost_cny;
    std::string display = pricing ? pricing->display_name : "";
    if (display.empty() && info) display = info->name;
    if (display.empty() && billed) display = billed->display_name;
    if (display.empty()) display = *u.model;
    Json model{{"model", *u.model},
                               {"display_name", display},
                               {"category", pricing ? pricing->category : "unknown"},
                               {"input_tokens", u.ti},
                               {"output_tokens", u.t_out},
                               {"events", u.events},
                               {"cost_cny", round_half_even(b.cost_cny, 4)},
                               {"formula_display", b.formula_display},
                               {"price_source", b.price_source}};
    // Merging replaces keys that both objects hold, so the bill's value stands wherever they
    // overlap.
    if (billed) model.update(bill_model_json(*billed));
    v["models"].push_back(std::move(model));
  }
  std::int64_t intl = 0, domestic = 0;
  for (std::size_t i = 0; i < vendors.size(); ++i) {
    Json& v = vendors[i];
    const std::int64_t tokens = v["input_tokens"].get<std::int64_t>() + v["output_tokens"].get<std::int64_t>();
    v["cost_cny"] = money(costs[i]);
    v["bill_cost_cny"] = money(bill_costs[i]);
    v["total_tokens"] = tokens;
    // A vendor whose region is neither of the two counts in neither sum, and the shares leave it
    // out: with 300 international, 100 domestic and 600 unknown tokens, the shares are of 400.
    if (v["region"] == "international") intl += tokens;
    if (v["region"] == "domestic") domestic += tokens;
  }
  // Runs after the costs are copied in, because sorting breaks the link between positions and the
  // cost vectors. Vendors with equal tokens keep the order in which they were first met.
  std::stable_sort(vendors.begin(), vendors.end(), [](const Json& a, const Json& b) {
    return a["total_tokens"].get<std::int64_t>() > b["total_tokens"].get<std::int64_t>();
  });
  auto region = [&](std::int64_t tokens) {
    return Json{{"total_tokens", tokens}, {"pct", percent(tokens, intl + domestic)}};
  };
  Json reply{{"formula_legend", get_formula_legend()},
             {"vendors", vendors},
             {"region_summary", Json{{"international", region(intl)}, {"domestic", region(domestic)}}}};
  reply.update(bill_headline_json(bill));
  return reply;
}

// Walks the built-in vendor table and prices each listed model with the current settings; usage
// plays no part.
Json vendor_catalogue() {
  const PricingSettings settings = load_pricing_settings();
  Json vendors = Json::object();
  for (const VendorInfo& v : VENDORS) {
    Json models = Json::array();
    for (std::string_view id : v.models) {
      const auto p = resolve_effective_pricing(id, settings);
      // A model without effective pricing is left out, while its vendor stays listed, if need be
      // with an empty models array.
      if (!p) continue;
      models.push_back(Json{{"id", id},
                            {"name", p->display_name},
                            {"category", p->category.empty() ? "standard" : p->category},
                            {"currency", p->currency},
                            {"input_price_per_m", p->input_cache_miss_per_m},
                            {"output_price_per_m", p->output_per_m},
                            {"input_cache_hit_per_m",
                             p->input_cache_hit_per_m ? Json(*p->input_cache_hit_per_m) : Json()},
                            {"source_label", p->source_label},
                            {"needs_user_config", p->needs_user_config}});
    }
    vendors[std::string(v.key)] = Json{{"name", v.name},       {"region", v.region},
                                       {"country", v.country}, {"website", v.website},
                                       {"models", models}};
  }
  return Json{{"vendors", vendors}};
}

// Covers all events, as it takes no period, and adds each catalogued model to one of two regions
// before comparing them.
Json regional_comparison() {
  Db db = open_view_db();
  const std::vector<EventGroup> groups = read_event_groups(db);
  const PricingSettings settings = load_pricing_settings(&db);
  RegionTotals intl, domestic;
  for (const ModelUsage& u : usage_by_model(groups)) {
    if (!u.model) continue;
    const auto info = catalogue_record(*u.model, settings);
    // A model without a record is in neither region nor in the totals, so the percentages describe
    // catalogued models only.
    if (!info) continue;
    // Every region other than "domestic" counts as international here, whereas vendors_summary
    // asks for the exact word.
    RegionTotals& r = info->region == "domestic" ? domestic : intl;
    r.tokens += u.ti + u.t_out;
    r.cost += priced_cost(u, settings);
    r.events += u.events;
    r.cache_hits += u.cache_hit_events;
  }
  const std::int64_t all_tokens = intl.tokens + domestic.tokens;
  const double all_cost = intl.cost + domestic.cost;
  // Compares tokens per unit of cost with the same 0.01 floor as region_figures. 9000 tokens for
  // 1.00 beat 8000 for 2.00, as 9000 > 4000. A tie, such as two empty regions, gives the
  // international text.
  const bool domestic_better = static_cast<double>(domestic.tokens) / std::max(domestic.cost, 0.01) >
                               static_cast<double>(intl.tokens) / std::max(intl.cost, 0.01);
  return Json{{"international", region_figures(intl, all_tokens, all_cost)},
              {"domestic", region_figures(domestic, all_tokens, all_cost)},
              {"insight", domestic_better ? "国内模型性价比优势明显" : "国际模型单位成本效率更高"}};
}

// Starts from the models' recorded spans, not from the usage, so without a period a model is
// listed even when the groups hold nothing for it.
Json model_list(const std::optional<std::string>& search, const std::optional<std::string>& vendor,
                const std::string& sort, std::int64_t limit, const Period* period) {
  Db db = open_view_db();
  const std::vector<EventGroup> groups = read_event_groups(db, period);
  // Has to come before read_model_spans, which reads what this call prepares.
  ensure_analysis_rollups(db);
  std::vector<ModelSpan> spans = read_model_spans(db);
  std::erase_if(spans, [](const ModelSpan& s) { return s.model.empty(); });
  if (search) {
    // A search that finds no names empties the list; it does not fall back to all models.
    const std::vector<std::string> names = model_names_like(db, *search);
    const std::set<std::string> found(names.begin(), names.end());
    std::erase_if(spans, [&](const ModelSpan& s) { return !found.count(s.model); });
  }
  std::map<std::string, ModelUsage> usage;
  for (ModelUsage& u : usage_by_model(groups)) {
    // The pair's key is built before its value, so the name is copied out before the usage that
    // owns it is moved.
    if (u.model) usage.emplace(*u.model, std::move(u));
  }
  if (period) {
    // A period lists the models it used, with its own event counts.
    std::erase_if(spans, [&](const ModelSpan& s) {
      const auto it = usage.find(s.model);
      return it == usage.end() || it->second.events == 0;
    });
    // Only the event count is narrowed to the period; first_seen and last_seen remain those of the
    // whole span.
    for (ModelSpan& s : spans) s.events = usage[s.model].events;
  }
  // Indexing the map adds a zero entry for a span without usage, so such models rank as 0 tokens
  // instead of failing.
  auto tokens = [&](const ModelSpan& s) { return usage[s.model].ti + usage[s.model].t_out; };
  // An unknown sort word, and "cost" too, ranks by tokens here, since costs are worked out only
  // when the rows are built.
  std::stable_sort(spans.begin(), spans.end(), [&](const ModelSpan& a, const ModelSpan& b) {
    if (sort == "events") return a.events > b.events;
    if (sort == "name") return a.model < b.model;
    if (sort == "last_seen") return a.last_seen > b.last_seen;
    return tokens(a) > tokens(b);
  });
  if (static_cast<std::int64_t>(spans.size()) > limit) spans.resize(static_cast<std::size_t>(limit));
  const PricingSettings settings = load_pricing_settings(&db);
  const BillFigures bill = compute_bill_figures(db, std::nullopt, period);
  std::vector<Json> models;
  for (const ModelSpan& s : spans) {
    const ModelUsage& u = usage[s.model];
    const auto info = catalogue_record(s.model, settings);
    // Matches any part of the catalogue vendor regardless of case, so "ab" finds "xAbc". A model
    // without a record never passes, even if the bill names its vendor; an empty filter passes
    // every model that has one.
    if (vendor && !(info && to_lower(info->vendor).find(to_lower(*vendor)) != std::string::npos)) {
      continue;
    }
    const BillModel* billed = bill.find(s.model);
    Json row{{"model", s.model},
                          {"vendor", info ? info->vendor : billed ? billed->vendor : ""},
                          {"region", info ? info->region : ""},
                          {"category", info ? info->category : ""},
                          {"total_events", s.events},
                          {"total_tokens", u.ti + u.t_out},
                          {"cost_cny", money(priced_cost(u, settings))},
                          {"last_seen", s.last_seen},
                          {"first_seen", s.first_seen}};
    if (billed) row.update(bill_model_json(*billed));
    models.push_back(std::move(row));
  }
  // Reads the finished rows, so it compares the amounts as shown. Rows with equal amounts keep
  // their token order.
  if (sort == "cost") {
    std::stable_sort(models.begin(), models.end(), [](const Json& a, const Json& b) {
      return a["cost_cny"].get<double>() > b["cost_cny"].get<double>();
    });
  }
  const auto count = static_cast<std::int64_t>(models.size());
  return Json{{"models", models}, {"count", count}};
}

// Joins the model's span with its usage from the groups. Nothing is returned only when no span
// exists; a known model unused in the period still gets an answer, with zero usage.
std::optional<Json> model_detail(const std::string& model, const Period* period,
                                 const TimeZone& zone) {
  Db db = open_view_db();
  const std::vector<EventGroup> groups = read_event_groups(db, period);
  ensure_analysis_rollups(db);
  std::vector<ModelSpan> spans = read_model_spans(db, model);
  if (spans.empty()) return std::nullopt;
  ModelSpan& span = spans.front();
  const PricingSettings settings = load_pricing_settings(&db);
  const ModelUsage usage = usage_of(groups, model);
  // Both the cache rate and the governance tags divide or test by this count, so it must match the
  // period the groups were read for.
  if (period) span.events = usage.events;
  const CostBreakdown b = cost_breakdown_from_row(usage.row(), settings);
  const auto info = catalogue_record(model, settings);

  std::vector<ModelUsage> sources = usage_by_model_and_source(groups);
  // Leaves one entry per source of this model, so the size of the list also serves as
  // sources_count.
  std::erase_if(sources, [&](const ModelUsage& u) { return u.model != model; });
  std::stable_sort(sources.begin(), sources.end(), [](const ModelUsage& a, const ModelUsage& c) {
    return a.ti + a.t_out > c.ti + c.t_out;
  });
  Json by_source = Json::array();
  for (const ModelUsage& s : sources) {
    by_source.push_back(Json{{"source", s.source}, {"events", s.events}, {"tokens", s.ti + s.t_out}});
  }
  // Only a read from the cache (code 1) is a hit here; a cache write is not.
  std::int64_t read_hits = 0;
  for (const EventGroup& g : groups) {
    if (g.model == model && g.cache_hit == 1) read_hits += g.events;
  }
  // 3 cache reads in 8 events give 37.5. The floor of 1 makes the rate 0.0 when the period has no
  // events.
  const double cache_rate = round_half_even(
      static_cast<double>(read_hits) / static_cast<double>(std::max<std::int64_t>(span.events, 1)) * 100.0, 1);
  // Measured from the last use overall, not within the period. An unreadable timestamp counts as 0
  // days and so brings no idle tag.
  const std::int64_t idle = days_since(span.last_seen).value_or(0);
  Json trend = Json::array();
  for (const DayFigures& d :
       period ? model_days(db, model, *period, zone) : read_model_trend(db, model, 30)) {
    trend.push_back(Json{{"date", d.day}, {"input", d.input_tokens}, {"output", d.output_tokens},
                         {"events", d.events}});
  }
  // A period narrows events, tokens, cost, sources, cache rate and trend. The session count, the
  // first and last dates and the idle days are read without it.
  return Json{{"model", model},
              {"vendor", info ? info->vendor : ""},
              {"region", info ? info->region : ""},
              {"category", info ? info->category : ""},
              {"total_events", span.events},
              {"total_tokens", usage.ti + usage.t_out},
              {"total_input", usage.ti},
              {"total_output", usage.t_out},
              {"cost_cny", money(b.cost_cny)},
              {"formula_display", b.formula_display},
              {"cache_hit_rate", cache_rate},
              {"sessions", count_model_sessions(db, model)},
              {"sources_count", static_cast<std::int64_t>(sources.size())},
              {"by_source", by_source},
              {"first_seen", span.first_seen},
              {"last_seen", span.last_seen},
              {"days_since_last_use", idle},
              {"governance_tags", governance_tags(idle, span.events, cache_rate)},
              {"trend", trend},
              {"pricing", unit_prices(b.pricing)}};
}

// A period takes the place of days, which is then only echoed in the reply.
Json model_trend(const std::string& model, std::int64_t days, const Period* period,
                const TimeZone& zone) {
  Db db = open_view_db();
  // The two readers below draw on different rollups: model_days needs the hourly one, so each path
  // prepares its own before reading.
  if (period) {
    ensure_period_rollups(db);
  } else {
    ensure_event_rollup(db);
  }
  Json trend = Json::array();
  for (const DayFigures& d :
       period ? model_days(db, model, *period, zone) : read_model_trend(db, model, days)) {
    trend.push_back(Json{{"date", d.day}, {"events", d.events}, {"input", d.input_tokens},
                         {"output", d.output_tokens}, {"cache_hits", d.cache_hit_events}});
  }
  return Json{{"model", model}, {"days", days}, {"trend", trend}};
}

// Looks at the model's whole history: dates and events come from its span, tokens from the class
// rollup, and the status from the idle days.
std::optional<Json> model_lifecycle(const std::string& model) {
  Db db = open_view_db();
  ensure_event_rollup(db);
  ensure_analysis_rollups(db);
  const std::vector<ModelSpan> spans = read_model_spans(db, model);
  if (spans.empty()) return std::nullopt;
  const ModelSpan& span = spans.front();
  const std::int64_t active_days = count_model_active_days(db, model);
  std::int64_t tokens = 0;
  // One model can have several class rows, so all of them are scanned and added.
  for (const EventClassRow& r : read_event_class_rollup(db)) {
    if (r.model == model) tokens += r.input_tokens + r.output_tokens;
  }
  const auto alive = days_since(span.first_seen);
  const auto idle = days_since(span.last_seen);
  // Both dates must be readable. If either is not, age and idle days are both reported as 0 and
  // the status falls through to active.
  const bool usable = alive && idle;
  const std::int64_t idle_days = usable ? *idle : 0;
  // Uses the same 90, 60 and 30 day limits as governance_tags, so a change to one belongs in both.
  // 75 days fails the first test and passes the second.
  const char* status = idle_days >= 90   ? "僵尸（≥90天零调用）"
                       : idle_days >= 60 ? "疑似废弃（≥60天零调用）"
                       : idle_days >= 30 ? "不活跃（≥30天零调用）"
                                         : "活跃";
  return Json{{"model", model},
              {"first_seen", span.first_seen},
              {"last_seen", span.last_seen},
              {"total_days_alive", usable ? *alive : 0},
              {"days_since_last_use", idle_days},
              {"active_days", active_days},
              {"total_events", span.events},
              {"total_tokens", tokens},
              {"governance_status", status}};
}

}  // namespace abacor::views
