/*
 * Estimates how many tokens went to cache misses and large outputs, and lists models that are no
 * longer used. collect_waste_diagnoses refreshes the rollups, reads the class figures once and
 * folds them into one SourceBucket per source. Each non-empty set of buckets becomes a finding,
 * whose waste comes from the optimizer or, if that throws, from a ratio of the bucket tokens.
 * verify_findings repeats the collection with other parameters and compares the totals. The
 * dead-model functions work from model spans and days, while the detect functions open their own
 * connection and query the events directly.
 */
#include "abacor/analysis/diagnostics.h"

#include "abacor/catalogue/platforms.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "abacor/catalogue/vendors.h"
#include "abacor/log.h"
#include "abacor/optimizer/rules.h"
#include "abacor/optimizer/savings.h"
#include "abacor/pricing/effective_pricing.h"
#include "abacor/pricing/waste_ratios.h"
#include "abacor/store/analysis_rollup.h"
#include "abacor/store/event_class_period_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/rows.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"

namespace abacor::analysis {

namespace {

constexpr std::string_view CACHE_SUFFIX = "大输入没有命中缓存。只计入有缓存分档的模型。";
constexpr std::string_view CACHE_RECOMMENDATION =
    "这是按未命中价和命中价的差额做的估算，不是已经多花的 token。Cursor 的本地记录没有缓存命中字段，"
    "不计入。";
constexpr std::string_view OUTPUT_SUFFIX = "输出超过 2000 token。数量是这些日志里命中压缩规则的估算。";
constexpr std::string_view OUTPUT_RECOMMENDATION =
    "这是估算，不是已经多花的 token。压缩已经入库的样本不会改变正在运行的 Claude Code 和 Cursor。";

// Which tokens are summed depends on the builder: input tokens of missed events in
// cache_miss_buckets, output tokens in large_output_buckets.
struct SourceBucket {
  std::string source;
  std::int64_t events = 0;
  std::int64_t tokens = 0;
};

// Stable, so that equal sums keep the sources' ascending order.
void sort_by_tokens(std::vector<SourceBucket>& buckets) {
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const SourceBucket& a, const SourceBucket& b) { return a.tokens > b.tokens; });
}

// The map hands over the sources in ascending order, which the stable sort relies on for its order
// among equal sums.
std::vector<SourceBucket> buckets_of(const std::map<std::string, SourceBucket>& by_source) {
  std::vector<SourceBucket> out;
  for (const auto& [source, b] : by_source) out.push_back(b);
  sort_by_tokens(out);
  return out;
}

// "Claude Code 3 次、Cursor 1 次" followed by `suffix`.
std::string describe(const std::vector<SourceBucket>& buckets, std::string_view suffix) {
  std::string text;
  for (const SourceBucket& b : buckets) {
    if (!text.empty()) text += "、";
    text += source_label(b.source) + " " + std::to_string(b.events) + " 次";
  }
  return text + std::string(suffix);
}

// Counts misses only for models whose pricing has cache tiers, since without a cheaper hit price a
// miss cost nothing extra. Rows of one source are added up over its models: 3 misses with 9,000
// tokens and 1 with 1,000 give 4 and 10,000.
std::vector<SourceBucket> cache_miss_buckets(Db& conn, const std::vector<ClassFigures>& figures) {
  const PricingSettings settings = load_pricing_settings(&conn);
  std::map<std::string, SourceBucket> by_source;
  std::map<std::optional<std::string>, bool> tiered;  // per model, looked up once
  for (const ClassFigures& f : figures) {
    if (f.miss_events == 0) continue;
    // Inserts false at first and reports whether the model is new, so pricing is resolved once per
    // model however many rows it has. A null model is a key of its own.
    auto [it, fresh] = tiered.try_emplace(f.model, false);
    if (fresh) {
      const auto name = f.model ? std::optional<std::string_view>(*f.model) : std::nullopt;
      const auto pricing = resolve_effective_pricing(name, settings);
      // A model without resolvable pricing counts as having no tiers, and its misses are left out.
      it->second = pricing && pricing->has_cache_tiers;
    }
    if (!it->second) continue;
    SourceBucket& b = by_source[f.source];
    b.source = f.source;
    b.events += f.miss_events;
    b.tokens += f.miss_input_tokens;
  }
  return buckets_of(by_source);
}

// Takes output_events as already selected by the figures and applies no size limit itself. Unlike
// the misses, it needs no pricing, so every model counts.
std::vector<SourceBucket> large_output_buckets(const std::vector<ClassFigures>& figures) {
  std::map<std::string, SourceBucket> by_source;
  for (const ClassFigures& f : figures) {
    if (f.output_events == 0) continue;
    SourceBucket& b = by_source[f.source];
    b.source = f.source;
    b.events += f.output_events;
    b.tokens += f.output_tokens;
  }
  return buckets_of(by_source);
}

// The clamp keeps a scaled ratio a share: 0.7 scaled by 2 gives 1.0, not 1.4, so a fallback
// estimate cannot exceed the tokens it is taken from.
double scaled(double ratio, double scale) { return std::clamp(ratio * scale, 0.0, 1.0); }

std::int64_t affected(const std::vector<SourceBucket>& buckets) {
  std::int64_t n = 0;
  for (const SourceBucket& b : buckets) n += b.events;
  return n;
}

// Events and tokens per source come from the buckets, while the waste is the optimizer's own
// figure for the same period. The ratio takes part only if that estimate throws.
Json cache_finding(Db& conn, const std::vector<SourceBucket>& buckets, double cache_miss_ratio,
                  const Period* period) {
  std::int64_t wasted = 0;
  try {
    wasted = optimizer::estimate_savings(conn, period)["cache_tokens_saved"].get<std::int64_t>();
  } catch (const std::exception& e) {
    // A failed estimate must not cost the whole report, so it is logged and replaced: 10,000
    // missed input tokens at a ratio of 0.4 give 4,000.
    log::get("abacor.analysis")->warn("savings estimate failed, using the ratio: {}", e.what());
    std::int64_t input = 0;
    for (const SourceBucket& b : buckets) input += b.tokens;
    wasted = static_cast<std::int64_t>(static_cast<double>(input) * cache_miss_ratio);
  }
  Json by_source = Json::array();
  for (const SourceBucket& b : buckets) {
    by_source.push_back(Json{{"source", b.source}, {"events", b.events}, {"input_tokens", b.tokens}});
  }
  return Json{{"category", CACHE_MISS_CATEGORY},
              {"description", describe(buckets, CACHE_SUFFIX)},
              {"affected_events", affected(buckets)},
              {"wasted_tokens", wasted},
              {"by_source", by_source},
              {"recommendation", CACHE_RECOMMENDATION},
              {"severity", "high"}};
}

// Uses the batch estimate for the total and for each source; both are then limited by what the
// buckets hold.
Json output_finding(Db& conn, const std::vector<SourceBucket>& buckets, double large_output_ratio,
                   const Period* period) {
  std::int64_t wasted = 0;
  std::map<std::string, std::int64_t> estimate_by_source;
  try {
    const optimizer::BatchOptimizationResult batch = optimizer::estimate_batch_savings(conn, period);
    wasted = batch.total_before - batch.total_after;
    for (const auto& tool : batch.by_tool) estimate_by_source[tool.source] = tool.savings;
  } catch (const std::exception& e) {
    log::get("abacor.analysis")->warn("batch estimate failed, using the ratio: {}", e.what());
    std::int64_t output = 0;
    for (const SourceBucket& b : buckets) output += b.tokens;
    wasted = static_cast<std::int64_t>(static_cast<double>(output) * large_output_ratio);
    // Drops entries left from a run that threw halfway. After a fallback each source therefore
    // shows an estimate of 0, and only the total carries the ratio's figure.
    estimate_by_source.clear();
  }
  // What can be saved is taken from these large outputs, so never more
  // than they hold, per source and in all.
  Json by_source = Json::array();
  std::int64_t output_total = 0;
  for (const SourceBucket& b : buckets) {
    const auto it = estimate_by_source.find(b.source);
    // A source with large outputs but no entry in the batch result is still listed, with an
    // estimate of 0.
    const std::int64_t estimate = it == estimate_by_source.end() ? 0 : it->second;
    output_total += b.tokens;
    by_source.push_back(Json{{"source", b.source},
                             {"events", b.events},
                             {"output_tokens", b.tokens},
                             {"estimate_tokens", std::clamp<std::int64_t>(estimate, 0, b.tokens)}});
  }
  // With buckets of 8,000 and 2,000 tokens, a batch total of 12,500 is cut to 10,000; a negative
  // one, where the batch grew, becomes 0.
  wasted = std::clamp<std::int64_t>(wasted, 0, output_total);
  return Json{{"category", LARGE_OUTPUT_CATEGORY},
              {"description", describe(buckets, OUTPUT_SUFFIX)},
              {"affected_events", affected(buckets)},
              {"wasted_tokens", wasted},
              {"by_source", by_source},
              {"recommendation", OUTPUT_RECOMMENDATION},
              {"severity", "high"}};
}

// Accepts findings handed in from outside: a value that is not an array gives 0, and an entry
// without a numeric wasted_tokens adds nothing.
std::int64_t total_wasted(const Json& findings) {
  std::int64_t total = 0;
  if (!findings.is_array()) return 0;
  for (const Json& f : findings) {
    const auto it = f.find("wasted_tokens");
    if (it != f.end() && it->is_number()) total += it->get<std::int64_t>();
  }
  return total;
}

}  // namespace

// Falls back step by step: a missing or empty source reads as unknown, and a source without a
// display name is shown by its raw name.
std::string source_label(std::optional<std::string_view> source) {
  if (!source || source->empty()) return "未知";
  if (const std::string_view* name = tool_display_name(*source)) return std::string(*name);
  return std::string(*source);
}

// Applies the same pricing filter as the cache finding, but to the whole class rollup without a
// period, and returns counts without an estimate.
Json priced_cache_misses(Db& conn) {
  ensure_analysis_rollups(conn);
  Json out = Json::array();
  for (const SourceBucket& b : cache_miss_buckets(conn, class_figures(read_event_class_rollup(conn)))) {
    out.push_back(Json{{"source", b.source}, {"events", b.events}, {"input_tokens", b.tokens}});
  }
  return out;
}

// Returns an array of at most two findings, the cache misses first; a kind without events is left
// out, so callers should look at the category and not the position. ratio_scale affects only a
// finding that falls back to its ratio.
Json collect_waste_diagnoses(Db& conn, int /*session_event_threshold*/, double ratio_scale,
                             const Period* period) {
  const WasteRatios ratios = get_waste_ratios(&conn);
  // Has to come before the figures are read, which are taken from the rollups refreshed here.
  ensure_analysis_rollups(conn);
  const std::vector<ClassFigures> figures = read_class_figures(conn, period);
  Json findings = Json::array();
  const std::vector<SourceBucket> misses = cache_miss_buckets(conn, figures);
  if (!misses.empty()) {
    findings.push_back(cache_finding(conn, misses, scaled(ratios.cache_miss_ratio, ratio_scale), period));
  }
  const std::vector<SourceBucket> outputs = large_output_buckets(figures);
  if (!outputs.empty()) {
    findings.push_back(
        output_finding(conn, outputs, scaled(ratios.large_output_ratio, ratio_scale), period));
  }
  return findings;
}

// The deviation is the difference relative to the larger total: 8,000 against 10,000 gives 20.0.
// Two totals of 0 agree, with a deviation of 0.
Json compare_findings(const Json& primary, const Json& alternate) {
  const std::int64_t a = total_wasted(primary);
  const std::int64_t b = total_wasted(alternate);
  double deviation = 0.0;
  if (a != 0 || b != 0) {
    // The floor of 1 keeps the divisor positive even if neither total is.
    const double largest = static_cast<double>(std::max({a, b, std::int64_t{1}}));
    deviation = static_cast<double>(std::llabs(a - b)) / largest * 100.0;
  }
  // The status is decided on the unrounded deviation, so a value just above the limit is ambiguous
  // even if the rounded figure equals the limit.
  return Json{{"status", deviation > AMBIGUOUS_DEVIATION_PCT ? "AMBIGUOUS" : "CONFIRMED"},
              {"primary_wasted_tokens", a},
              {"alternate_wasted_tokens", b},
              {"deviation_pct", round_half_even(deviation, 1)},
              {"alternate_params", Json{{"session_event_threshold", ALTERNATE_SESSION_EVENT_THRESHOLD},
                                        {"ratio_scale", ALTERNATE_RATIO_SCALE}}},
              {"alternate_diagnoses", alternate}};
}

Json verify_findings(Db& conn, const Json& primary_diagnoses) {
  return compare_findings(primary_diagnoses,
                          collect_waste_diagnoses(conn, ALTERNATE_SESSION_EVENT_THRESHOLD,
                                                  ALTERNATE_RATIO_SCALE));
}

// Tested from the longest span down, so the first match is the strongest: 75 days fails the 90
// test and gets the 60-day label. The last label assumes that the caller asked for at least 30
// days.
std::string dead_model_status(std::int64_t days) {
  if (days >= 90) return "僵尸（≥90天）";
  if (days >= 60) return "疑似废弃（≥60天）";
  return "不活跃（≥30天）";
}

// Joins two sources by model name: spans give first and last use and the event count, the class
// rollup gives the tokens. The result runs from the longest unused model to the most recent.
Json collect_dead_model_diagnoses(Db& conn, std::int64_t inactive_days) {
  ensure_analysis_rollups(conn);
  std::map<std::string, std::int64_t> tokens;
  for (const EventClassRow& r : read_event_class_rollup(conn)) {
    if (r.model) tokens[*r.model] += r.input_tokens + r.output_tokens;
  }
  std::vector<ModelSpan> spans = read_model_spans(conn);
  std::erase_if(spans, [](const ModelSpan& s) { return s.model.empty(); });
  std::stable_sort(spans.begin(), spans.end(), [](const ModelSpan& a, const ModelSpan& b) {
    return a.last_seen < b.last_seen;
  });
  struct Dead {
    // Points into `spans`, which must therefore not be changed or reordered once `dead` is being
    // filled.
    const ModelSpan* span;
    std::int64_t days;
  };
  std::vector<Dead> dead;
  // One reading of the clock serves every model, so their day counts stay comparable.
  const TimePoint now = now_utc();
  for (const ModelSpan& s : spans) {
    const auto last = parse_zoned_time(s.last_seen);
    // A last use that cannot be parsed gives no age, and the model is left out of the list instead
    // of being called dead.
    if (!last) continue;
    const std::int64_t days = whole_days_between(*last, now);
    if (days >= inactive_days) dead.push_back({&s, days});
  }
  // Being stable, this keeps the earlier order by last_seen among equal day counts: of two models
  // both idle for 45 whole days, the one used longer ago comes first.
  std::stable_sort(dead.begin(), dead.end(),
                   [](const Dead& a, const Dead& b) { return a.days > b.days; });
  const PricingSettings settings = load_pricing_settings(&conn);
  Json out = Json::array();
  for (const Dead& d : dead) {
    std::optional<ModelInfo> info;
    try {
      info = get_model_info(d.span->model, settings);
    } catch (const std::exception& e) {
      // Only vendor and region depend on the catalogue, so a failed lookup leaves those two empty
      // and the model stays in the list.
      log::get("abacor.analysis")->warn("catalogue lookup of {} failed: {}", d.span->model,
                                           e.what());
    }
    out.push_back(Json{{"model", d.span->model},
                       {"vendor", info ? info->vendor : ""},
                       {"region", !info ? "" : info->region == "domestic" ? "国内" : "国际"},
                       {"last_seen", d.span->last_seen},
                       {"first_seen", d.span->first_seen},
                       {"days_since_last_use", d.days},
                       {"total_events", d.span->events},
                       {"total_tokens", tokens[d.span->model]},
                       {"status", dead_model_status(d.days)}});
  }
  return out;
}

// The counts overlap and need not add up to the total: a model first used this week and called
// since is both active and new, and one idle for 10 days is neither active nor dead.
Json collect_model_lifecycle_summary(Db& conn) {
  ensure_event_rollup(conn);
  const std::string since = utc_date_text(now_utc() - std::chrono::days(7));
  std::int64_t total = 0, active = 0, fresh = 0;
  for (const ModelDays& m : read_model_days(conn)) {
    if (m.model.empty()) continue;
    ++total;
    // Days are compared as text and the boundary day counts: on the 20th, a last day of the 13th
    // is still active.
    if (m.last_day && *m.last_day >= since) ++active;
    if (m.first_day && *m.first_day >= since) ++fresh;
  }
  const auto dead = static_cast<std::int64_t>(collect_dead_model_diagnoses(conn, 30).size());
  // Without models there is nothing to divide by and the rate is a plain 0; 3 dead models out of 8
  // give 37.5.
  const Json rate = total > 0 ? Json(round_half_even(static_cast<double>(dead) /
                                                         static_cast<double>(total) * 100.0,
                                                     1))
                              : Json(0);
  return Json{{"total_models", total},
              {"active_models_7d", active},
              {"dead_models_30d", dead},
              {"new_models_7d", fresh},
              {"dead_model_rate", rate}};
}

Json detect_high_frequency_sessions(std::int64_t threshold) {
  Db db = get_db();
  // IFNULL works on each column before the addition, because in SQL a null plus a number is null
  // and the event's other count would be lost. HAVING is strict: a session with exactly the
  // threshold is not returned.
  SQLite::Statement q(db,
                      "SELECT session_id, COUNT(*) AS cnt, "
                      "SUM(IFNULL(input_tokens, 0) + IFNULL(output_tokens, 0)) AS total_tokens, "
                      "MIN(timestamp) AS first_ts, MAX(timestamp) AS last_ts FROM events "
                      "WHERE session_id IS NOT NULL GROUP BY session_id HAVING COUNT(*) > ?1 "
                      "ORDER BY cnt DESC");
  q.bind(1, threshold);
  return all_rows(q);
}

Json detect_cache_misses(std::int64_t min_input) {
  Db db = get_db();
  // Events whose cache_hit is null fail the comparison with 0 and are not counted as misses.
  SQLite::Statement q(db,
                      "SELECT COUNT(*) AS cnt, SUM(input_tokens) AS total_input, "
                      "AVG(input_tokens) AS avg_input FROM events "
                      "WHERE cache_hit = 0 AND input_tokens > ?1");
  q.bind(1, min_input);
  // An aggregate without GROUP BY yields exactly one row, so the result of the step needs no
  // check. If no event matches, cnt is 0 and the sum and average are null.
  q.executeStep();
  return row_object(q);
}

Json detect_large_outputs(std::int64_t threshold) {
  Db db = get_db();
  // Returns single events, not sums, and at most the 20 largest; the length of the result is
  // therefore no count of all large outputs.
  SQLite::Statement q(db,
                      "SELECT id, model, output_tokens, input_tokens, timestamp, source FROM events "
                      "WHERE output_tokens > ?1 ORDER BY output_tokens DESC LIMIT 20");
  q.bind(1, threshold);
  return all_rows(q);
}

}  // namespace abacor::analysis
