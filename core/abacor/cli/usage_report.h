#pragma once
// The command line's usage reports: the store's tokens, events and cost
// grouped per local day, week (Monday first), month, session, model or
// tool, with the figures the pages show for the same period: the bill-level
// estimate (views/bill_view.h) or, on request, the registry's log estimate
// (views/event_groups.h). Reads only; store errors are thrown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/util/json.h"
#include "abacor/util/period.h"
#include "abacor/views/bill_view.h"

namespace abacor::cli {

enum class ReportKind { daily, weekly, monthly, session, model, tool };

// "daily", "weekly", ...; nullopt for any other text.
std::optional<ReportKind> report_kind_of(std::string_view text);
std::string_view report_kind_key(ReportKind kind);

struct ReportOptions {
  ReportKind kind = ReportKind::daily;
  std::optional<Period> period;  // nullopt: everything stored
  std::optional<std::string> source;
  std::optional<std::string> model;
  bool registry = false;   // the registry's log estimate in place of the bill-level one
  bool breakdown = false;  // each row's models under it
};

struct ReportFigures {
  views::BillTokens tokens;  // cache writes: 5-minute and 1-hour together in every form
  double cost_cny = 0.0;     // unrounded
  void add(const ReportFigures& f) {
    tokens.add(f.tokens);
    cost_cny += f.cost_cny;
  }
  std::int64_t cache_write_tokens() const { return tokens.write_5m_tokens + tokens.write_1h_tokens; }
};

struct ReportLine {
  std::string key;    // the day, the week's Monday, "YYYY-MM", session id, model, source
  std::string since;  // first local day of the line ("" for model and tool lines)
  std::string until;  // last local day
  ReportFigures figures;
  std::vector<std::pair<std::string, ReportFigures>> models;  // with breakdown: costliest first
};

struct Report {
  ReportOptions options;
  std::string time_zone;  // the zone label the days are counted in
  double usd_to_cny = 0.0;
  std::vector<ReportLine> lines;
  ReportFigures totals;
};

// The report over the data folder's store (views::open_view_db). Lines hold
// events; time lines in time order, session lines by their last activity,
// model and tool lines costliest first. A null model reads "(none)".
// Sessions have no registry estimate: with `registry` the cost is 0 and
// callers refuse the combination. Undatable events are in no time line.
Report build_report(const ReportOptions& options);

// The stable JSON form: {report, cost_basis ("bill" | "registry"), period
// ({key, since, until, label, time_zone} or null), time_zone, usd_to_cny,
// source, model, rows: [{key, since, until, events, input_tokens,
// output_tokens, cache_read_tokens, cache_write_tokens, cost_cny, cost_usd
// (both 2 decimals), models: [{model, ...figures}] with breakdown}], totals}.
Json report_json(const Report& report);

}  // namespace abacor::cli
