// The event layers of the pyramid: L1 (were the events collected with their
// tokens and models?) and L2 (do the usage totals hold together: sessions,
// single events too large to be true, days without data?).

#include <algorithm>
#include <chrono>
#include <map>

#include "abacor/accuracy/layer_text.h"
#include "abacor/accuracy/layers.h"
#include "abacor/store/accuracy_rollup.h"
#include "abacor/util/numbers.h"

namespace abacor::accuracy {

namespace {

// Both limits are tested with a strict less-than after rounding to one decimal, so a coverage of
// exactly 90.0 raises no warning. They decide warnings only and do not touch the score.
constexpr double L1_COVERAGE_WARNING = 90;
constexpr double L1_MODEL_COVERAGE_WARNING = 95;
// Compared with a session's largest single event, not with its total: one event of 100,001 tokens
// marks the session, a thousand events of 100,000 do not.
constexpr std::int64_t ANOMALY_EVENT_TOKENS = 100'000;
// The list is cut to this size before it is counted, so the L2 warning and the score penalty also
// see at most 10 sessions.
constexpr std::size_t MAX_ANOMALIES = 10;
// A difference in days must exceed this: 06-01 to 06-04 is 3 and passes, 06-01 to 06-05 is 4 and
// is a gap.
constexpr int GAP_DAYS = 3;
constexpr std::size_t GAPS_SHOWN = 5;

// Counts keyed by text, largest first (equal counts by key).
template <typename Map>
std::vector<std::pair<std::string, std::int64_t>> largest_first(const Map& counts) {
  std::vector<std::pair<std::string, std::int64_t>> out(counts.begin(), counts.end());
  // Ties keep the map's own key order because the sort is stable; a plain sort could return equal
  // counts in a different order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

Json type_counts(const std::map<std::string, std::int64_t>& counts) {
  Json out = Json::array();
  for (const auto& [type, c] : largest_first(counts))
    out.push_back({{"event_type", type}, {"c", c}});
  return out;
}

// The smallest and greatest timestamp text; each alone in its statement so
// that the timestamp index answers it in one step.
std::pair<Json, Json> date_range(Db& db) {
  auto one = [&db](const char* sql) {
    SQLite::Statement q(db, sql);
    // MIN and MAX give one row even on an empty table, with a null in it, so the result of the
    // step needs no check and an empty store yields a JSON null.
    q.executeStep();
    return q.getColumn(0).isNull() ? Json() : Json(q.getColumn(0).getString());
  };
  return {one("SELECT MIN(timestamp) FROM events"), one("SELECT MAX(timestamp) FROM events")};
}

// Takes only text of ten characters with dashes at positions 4 and 7, such as "2026-06-05".
// Anything else, including the empty text of undatable events, gives nullopt instead of an error.
std::optional<std::chrono::sys_days> read_day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // std::stoi throws when a part does not start with a number; the catch turns that into an
  // undatable day so that odd data cannot stop an audit.
  try {
    y = std::stoi(text.substr(0, 4));
    m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(d)};
  // Rejects dates the calendar lacks. Without this test 2026-02-30 would convert to March 2 and
  // shift the gap measured from it.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The days must arrive oldest first: each is compared only with the dated day before it, and a
// negative difference is not reported.
std::vector<std::string> gaps_of(const std::vector<ValidDay>& days) {
  std::vector<std::string> gaps;
  std::optional<std::chrono::sys_days> prev;
  std::string prev_text;
  for (const ValidDay& d : days) {
    const auto day = read_day(d.day);
    // A day that cannot be read leaves prev as it was, so the distance is measured across it
    // between the two dated neighbours.
    if (!day) continue;
    if (prev) {
      const auto diff = (*day - *prev).count();
      if (diff > GAP_DAYS) {
        // The number is the distance between the two days, not the count of empty days: 2026-06-01
        // to 2026-06-05 reads 4, with three empty days between.
        gaps.push_back(prev_text + " → " + d.day + "（" + std::to_string(diff) + "天）");
      }
    }
    prev = day;
    prev_text = d.day;
  }
  return gaps;
}

std::int64_t rounded_mean(std::int64_t sum, std::int64_t n) {
  // An empty store has no events or sessions to divide by; its mean is 0.
  if (n <= 0) return 0;
  return static_cast<std::int64_t>(round_half_even(static_cast<double>(sum) / n, 0));
}

std::string joined(const std::vector<std::string>& items, std::size_t first, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < first; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Keeps a reference only, so the connection must outlive the store. The rollups are updated here,
// before an audit can read them through db().
AuditStore::AuditStore(Db& db) : db_(db) { ensure_accuracy_rollups(db); }

// Builds a store for this one call, which checks the rollups again each time. To run several
// audits, create one AuditStore and pass it to the other overloads.
LayerResult audit_l1(Db& conn) { return audit_l1(AuditStore(conn)); }

LayerResult audit_l1(const AuditStore& store) {
  std::int64_t total = 0;
  std::int64_t with_model = 0;
  std::int64_t with_tokens = 0;
  std::map<std::string, std::int64_t> sources;
  std::map<std::string, std::int64_t> types;
  std::map<std::string, std::int64_t> no_token_types;
  // A rollup row stands for many events, so the counts add r.events and never the number of rows.
  for (const TokenClassRow& r : read_token_class_rollup(store.db())) {
    total += r.events;
    // Tests only that a model is present. An empty name would count as identified here, while L3
    // puts it among the unmatched.
    if (r.model) with_model += r.events;
    // Class 1 marks events with tokens and class 0 those without. The tests are separate, so a row
    // of another class would still enter the totals, sources and types.
    if (r.token_class == 1) with_tokens += r.events;
    if (r.token_class == 0) no_token_types[r.event_type] += r.events;
    sources[r.source] += r.events;
    types[r.event_type] += r.events;
  }
  // With no events both shares are 0, so an empty store scores 50 and raises both warnings. With
  // 870 of 1000 events carrying tokens the coverage is 87.0, the accuracy 50 + 0.48 × 87 = 91.8,
  // and the coverage warning appears.
  const Json coverage = share_pct(static_cast<double>(with_tokens), static_cast<double>(total));
  const Json model_coverage =
      share_pct(static_cast<double>(with_model), static_cast<double>(total));

  // Token coverage alone sets the score; poor model coverage adds a warning but costs no points.
  LayerResult l = scored_layer("L1", "事件采集层", score_from_pct(coverage.get<double>()));
  if (coverage.get<double>() < L1_COVERAGE_WARNING) {
    l.warnings.push_back("Token 覆盖率仅 " + number_text(coverage) + "%，" +
                         std::to_string(total - with_tokens) + " 条事件无 token 数据");
  }
  if (model_coverage.get<double>() < L1_MODEL_COVERAGE_WARNING) {
    l.warnings.push_back("模型识别率仅 " + number_text(model_coverage) + "%，" +
                         std::to_string(total - with_model) + " 条事件未关联模型");
  }
  Json by_source = Json::object();
  for (const auto& [source, c] : largest_first(sources)) by_source[source] = c;
  // Covers all events, with or without tokens, and compares the timestamps as stored text.
  const auto [start, end] = date_range(store.db());
  l.metrics = Json{{"total_events", total},
                   {"with_model", with_model},
                   {"with_tokens", with_tokens},
                   {"coverage_pct", coverage},
                   {"model_coverage_pct", model_coverage},
                   {"data_origin", Json{{"real", total}}},
                   {"sources", by_source},
                   {"event_types", type_counts(types)},
                   {"date_range_start", start},
                   {"date_range_end", end},
                   {"no_token_breakdown", type_counts(no_token_types)}};
  l.detail = "原始采集 " + std::to_string(total) + " 条事件，" + std::to_string(with_tokens) +
             " 条含 token（" + number_text(coverage) + "%）";
  return l;
}

std::vector<std::string> detect_daily_gaps(Db& conn) { return detect_daily_gaps(AuditStore(conn)); }

// Returns every gap found; the limit of five applies only to the text of the L2 warning.
std::vector<std::string> detect_daily_gaps(const AuditStore& store) {
  return gaps_of(read_valid_days(store.db()));
}

LayerResult audit_l2(Db& conn) { return audit_l2(AuditStore(conn)); }

LayerResult audit_l2(const AuditStore& store) {
  Db& db = store.db();
  struct SourceFigures {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t events = 0;
  };
  std::int64_t valid = 0;
  std::int64_t total_input = 0;
  std::int64_t total_output = 0;
  std::map<std::string, SourceFigures> per_source;
  for (const TokenClassRow& r : read_token_class_rollup(db)) {
    // The overall totals are taken before the class filter, while the valid count and the
    // per-source figures use class 1 rows only. Moving the filter up would change what the totals
    // cover.
    total_input += r.input_tokens;
    total_output += r.output_tokens;
    if (r.token_class != 1) continue;
    valid += r.events;
    SourceFigures& s = per_source[r.source];
    s.input += r.input_tokens;
    s.output += r.output_tokens;
    s.events += r.events;
  }
  const std::int64_t total_tokens = total_input + total_output;

  const auto session_counts = read_source_session_counts(db);
  std::vector<std::pair<std::string, SourceFigures>> sources(per_source.begin(), per_source.end());
  std::stable_sort(sources.begin(), sources.end(),
                   [](const auto& a, const auto& b) { return a.second.events > b.second.events; });
  Json by_source = Json::array();
  for (const auto& [source, f] : sources) {
    // Session counts come from a separate read, so a source may be missing there; it then shows 0
    // sessions.
    const auto it = session_counts.find(source);
    by_source.push_back({{"source", source},
                         {"total_input", f.input},
                         {"total_output", f.output},
                         {"events", f.events},
                         {"sessions", it == session_counts.end() ? 0 : it->second}});
  }

  const std::vector<SessionTotals> sessions = read_session_totals(db);
  std::int64_t named_sessions = 0;
  std::int64_t session_token_sum = 0;
  std::int64_t max_session = 0;
  std::vector<const SessionTotals*> anomalies;
  for (const SessionTotals& s : sessions) {
    // Sessions without an id are left out of total_sessions but still enter the token sum, the
    // maximum and the anomaly list. The average therefore divides by sessions.size(), not by this
    // count.
    if (s.session_id) ++named_sessions;
    session_token_sum += s.tokens;
    max_session = std::max(max_session, s.tokens);
    // Stores pointers into sessions, which must stay unchanged and alive until the anomaly list is
    // written.
    if (s.max_event_tokens > ANOMALY_EVENT_TOKENS) anomalies.push_back(&s);
  }
  std::stable_sort(anomalies.begin(), anomalies.end(), [](const auto* a, const auto* b) {
    // The event id settles ties, so the same data gives the same ten sessions after the cut.
    if (a->max_event_tokens != b->max_event_tokens)
      return a->max_event_tokens > b->max_event_tokens;
    return a->max_event_id < b->max_event_id;
  });
  if (anomalies.size() > MAX_ANOMALIES) anomalies.resize(MAX_ANOMALIES);
  Json anomaly_list = Json::array();
  for (const SessionTotals* s : anomalies) {
    anomaly_list.push_back({{"session_id", s->session_id ? Json(*s->session_id) : Json()},
                            {"model", s->max_event_model ? Json(*s->max_event_model) : Json()},
                            {"max_msg_tokens", s->max_event_tokens},
                            {"msg_count", s->events}});
  }

  const std::vector<std::string> gaps = gaps_of(read_valid_days(db));
  std::vector<std::string> warnings;
  if (!anomalies.empty()) {
    warnings.push_back("发现 " + std::to_string(anomalies.size()) +
                       " 个高 token 会话（单条 >100K），可能存在流式重复计数");
  }
  if (!gaps.empty()) {
    warnings.push_back("检测到 " + std::to_string(gaps.size()) + " 天数据断档：" +
                       joined(gaps, GAPS_SHOWN, ", "));
  }
  double quality = 100.0;
  // Five points for each gap, with the limit of 25 reached at five gaps.
  if (!gaps.empty()) quality -= std::min(5.0 * static_cast<double>(gaps.size()), 25.0);
  // The floor of 1 avoids a division by zero when no session has an id. One anomaly in 100 named
  // sessions costs 8 points; five would cost 40 and are held at 35.
  const double anomaly_ratio = static_cast<double>(anomalies.size()) /
                               static_cast<double>(std::max<std::int64_t>(named_sessions, 1));
  quality -= std::min(800.0 * anomaly_ratio, 35.0);

  // Two gaps and one anomaly in 100 sessions leave 100 - 10 - 8 = 82, an accuracy of 89.4 with
  // medium confidence. With both penalties at their limits quality is 40, which gives 69.2.
  LayerResult l = scored_layer("L2", "Usage 汇总层", score_from_pct(std::max(quality, 0.0)));
  l.warnings = warnings;
  l.metrics = Json{{"valid_events", valid},
                   {"total_input_tokens", total_input},
                   {"total_output_tokens", total_output},
                   {"total_tokens", total_tokens},
                   {"avg_tokens_per_message", rounded_mean(total_tokens, valid)},
                   {"by_source", by_source},
                   {"total_sessions", named_sessions},
                   {"avg_session_tokens",
                    rounded_mean(session_token_sum, static_cast<std::int64_t>(sessions.size()))},
                   {"max_session_tokens", max_session},
                   {"anomaly_sessions", anomaly_list},
                   {"daily_gaps", gaps}};
  l.detail = "有效 " + std::to_string(valid) + " 条，总计 " + thousands(total_tokens) +
             " tokens，" + std::to_string(named_sessions) + " 个会话";
  return l;
}

}  // namespace abacor::accuracy
