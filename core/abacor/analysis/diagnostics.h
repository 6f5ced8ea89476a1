#pragma once
// Waste diagnostics: the findings that model prices can explain (large
// inputs that missed the cache on models with cache price tiers, large
// outputs the compression rules could shorten), the models nobody has
// called for a while, and the model lifecycle summary. Shared by the
// analysis API and the agent cycle; the alerts reuse the dead-model list.
//
// The diagnostics take a store connection that the caller opens and closes;
// they only read, apart from bringing the rollups they read up to date.
// All events count, real and demo alike. Store errors of their own reads are
// thrown; the estimates they borrow fall back to the waste ratios instead.
// Results travel to the UI and the agent as JSON with the keys listed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::analysis {

inline constexpr std::string_view CACHE_MISS_CATEGORY = "缓存未命中";
inline constexpr std::string_view LARGE_OUTPUT_CATEGORY = "冗余输出";
inline constexpr int ALTERNATE_SESSION_EVENT_THRESHOLD = 5;
inline constexpr double ALTERNATE_RATIO_SCALE = 1.2;
inline constexpr double AMBIGUOUS_DEVIATION_PCT = 20.0;

// The tool's display name for a known source (catalogue/platforms.h
// TOOL_NAMES), "未知" for null or empty, any other source as itself.
std::string source_label(std::optional<std::string_view> source);

// Per source (null and empty together), the events with cache code exactly
// 0, more than 5000 input tokens and a type other than composer_context, on
// models whose effective pricing has cache tiers: [{source, events,
// input_tokens}], most input first.
Json priced_cache_misses(Db& conn);

// The waste findings, the cache finding first (zero, one or two): {category,
// description, affected_events, wasted_tokens, by_source, recommendation,
// severity}. `ratio_scale` multiplies the stored waste ratios (each product
// kept within 0..1), which only the fallback estimates use;
// `session_event_threshold` has no effect. With `period`, the events counted
// (affected_events, by_source and its events, input_tokens and
// output_tokens, the description) are those inside it; wasted_tokens and
// by_source's estimate_tokens stay the savings estimates over all stored
// events (the rollups they read have no time key); when an estimate fails,
// its fallback applies the ratio to the period's tokens.
Json collect_waste_diagnoses(Db& conn, int session_event_threshold = 10, double ratio_scale = 1.0,
                             const Period* period = nullptr);

// Compares the findings of two runs: {status "CONFIRMED" / "AMBIGUOUS",
// primary_wasted_tokens, alternate_wasted_tokens, deviation_pct,
// alternate_params, alternate_diagnoses}.
Json compare_findings(const Json& primary, const Json& alternate);
// Reruns the diagnosis with the alternate parameters (5, 1.2) and compares.
Json verify_findings(Db& conn, const Json& primary_diagnoses);

// "僵尸（≥90天）", "疑似废弃（≥60天）" or "不活跃（≥30天）" (also below 30).
std::string dead_model_status(std::int64_t days);

// Models last seen at least `inactive_days` whole days ago, most idle first:
// [{model, vendor, region ("国内" / "国际" / ""), last_seen, first_seen,
// days_since_last_use, total_events, total_tokens, status}]. A model whose
// last timestamp carries no zone, or cannot be read, is left out.
Json collect_dead_model_diagnoses(Db& conn, std::int64_t inactive_days = 30);

// {total_models, active_models_7d, dead_models_30d, new_models_7d,
// dead_model_rate}.
Json collect_model_lifecycle_summary(Db& conn);

// The three plain detectors; each opens and closes its own connection and
// reads `events` directly (the diagnostics above do not use them).
// [{session_id, cnt, total_tokens, first_ts, last_ts}] of sessions with
// more than `threshold` events.
Json detect_high_frequency_sessions(std::int64_t threshold = 10);
// {cnt, total_input, avg_input} of events with cache code 0 and more than
// `min_input` input tokens (null sums when none).
Json detect_cache_misses(std::int64_t min_input = 5000);
// Up to 20 events with more than `threshold` output tokens, largest first:
// [{id, model, output_tokens, input_tokens, timestamp, source}].
Json detect_large_outputs(std::int64_t threshold = 2000);

}  // namespace abacor::analysis
