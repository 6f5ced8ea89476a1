/*
 * Builds the command line's usage reports from the store and renders them as JSON. One builder
 * handles daily, weekly and monthly lines from the hourly bill rollup, another handles sessions,
 * and two more handle models and tools from the bill view. They read their filters from the
 * report's own options, append lines and set the exchange rate; totals are summed afterwards from
 * the finished lines. Costs are bill-level unless the registry estimate is asked for, in which
 * case tokens still come from the bill data and only the cost is replaced. Costs stay unrounded
 * until the JSON is written.
 */
#include "abacor/cli/usage_report.h"

#include <algorithm>
#include <map>

#include "abacor/pricing/price_catalogue.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/util/time.h"
#include "abacor/views/bill_view.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::cli {

namespace {

// Indexed by the numeric value of ReportKind in both directions, so the order here must match the
// enumerators; a new kind needs its key at the same position.
constexpr std::string_view KIND_KEYS[] = {"daily", "weekly", "monthly", "session", "model", "tool"};
constexpr const char* NO_MODEL = "(none)";

std::string model_key(const std::optional<std::string>& model) { return model ? *model : NO_MODEL; }

ReportFigures figures_of(const views::BillTokens& t, double cost_cny) { return ReportFigures{t, cost_cny}; }

ReportFigures figures_of(const BillRollupRow& r, double cost_cny) {
  ReportFigures f{{}, cost_cny};
  f.tokens.add(r);
  return f;
}

// The model filter is compared with the display key, not the stored value, so asking for "(none)"
// selects the rows whose model is null.
bool wanted(const ReportOptions& o, const std::string& source, const std::optional<std::string>& model) {
  if (o.source && source != *o.source) return false;
  if (o.model && model_key(model) != *o.model) return false;
  return true;
}

// Zero padding matters beyond looks: these texts are compared and used as map keys, and only
// fixed-width dates sort as text in calendar order.
std::string date_text(const CivilDate& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

// The line of a local day "YYYY-MM-DD" for a time report: {key, since, until}.
std::tuple<std::string, std::string, std::string> time_bucket(ReportKind kind, const std::string& day) {
  const int y = std::stoi(day.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(day.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(day.substr(8, 2)));
  if (kind == ReportKind::monthly) {
    // The month's last day is found as the day before the next month's first, which settles month
    // lengths and leap years: for 2024-02-10, March 1 minus one day gives 2024-02-29. December has
    // to step into January of the next year.
    const std::int64_t next = m == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, m + 1, 1);
    return {day.substr(0, 7), day.substr(0, 8) + "01", date_text(civil_from_days(next - 1))};
  }
  if (kind == ReportKind::weekly) {
    const std::int64_t n = days_from_civil(y, m, d);
    // Day 0 is a Thursday, three days after Monday, hence the 3: n = 0 gives 3 and so 1969-12-29,
    // while n = 4 (1970-01-05) gives 0 and is its own Monday. Adding 7 first keeps the remainder
    // from going negative for days before 1970.
    const std::int64_t monday = n - ((n % 7 + 7 + 3) % 7);  // 1970-01-01 was a Thursday
    const std::string first = date_text(civil_from_days(monday));
    return {first, first, date_text(civil_from_days(monday + 6))};
  }
  return {day, day, day};
}

// The lines keyed in `lines`, with their breakdown, into the report.
struct LineSums {
  std::string since, until;
  ReportFigures figures;
  std::map<std::string, ReportFigures> models;
};

// Adds the same figures to the line and to its model entry, so that a line's total stays equal to
// the sum of its breakdown.
void add_to(LineSums& line, const std::string& model, const ReportFigures& f) {
  line.figures.add(f);
  line.models[model].add(f);
}

// The map hands the models over in name order and the sort is stable, so models of equal cost stay
// alphabetical and the output is repeatable.
std::vector<std::pair<std::string, ReportFigures>> costliest_first(const std::map<std::string, ReportFigures>& m) {
  std::vector<std::pair<std::string, ReportFigures>> out(m.begin(), m.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.cost_cny > b.second.cost_cny; });
  return out;
}

// The registry's log estimate of the (model, source) groups of `period`
// (all events when null) that the options take, per model key.
std::map<std::string, double> registry_costs(Db& db, const ReportOptions& o, const Period* period,
                                             const PricingSettings& settings) {
  std::map<std::string, double> out;
  for (const views::ModelUsage& u : views::usage_by_model_and_source(views::read_event_groups(db, period))) {
    if (!wanted(o, u.source, u.model)) continue;
    // Groups are split by source as well, so one model used through several sources is summed here
    // under a single key.
    out[model_key(u.model)] += views::priced_cost(u, settings);
  }
  return out;
}

// A period of local days, cut to the report's own.
Period bucket_period(const ReportOptions& o, std::string since, std::string until, const TimeZone& zone) {
  // Dates compare as text. A month line for 2024-05 in a report that starts on 2024-05-10 is
  // priced from 2024-05-10 to 2024-05-31, so its cost covers the same days as its tokens. Callers
  // pass only buckets that hold a day of the report's period, so the cut range is never empty.
  if (o.period) {
    since = std::max(since, o.period->since);
    until = std::min(until, o.period->until);
  }
  return *resolve_period(std::nullopt, since, until, zone, now_utc());
}

void time_lines(Db& db, Report& report, const TimeZone& zone) {
  const ReportOptions& o = report.options;
  views::BillRowPricer pricer(load_bill_settings(&db));
  report.usd_to_cny = pricer.usd_to_cny();
  // Must come before the rollup is read, since the rows below are taken from it.
  ensure_bill_rollup(db);
  const std::vector<BillRollupRow> rows =
      o.period ? read_bill_rollup_hours(db, utc_hour_key(o.period->from_utc), utc_hour_key(o.period->to_utc))
               : read_bill_rollup(db);
  std::map<std::string, LineSums> lines;
  for (const BillRollupRow& r : rows) {
    if (!wanted(o, r.source, r.model)) continue;
    // A row whose hour cannot be read as a time belongs to no local day and is left out.
    const auto t = unix_seconds_of(r.hour);
    if (!t) continue;
    const std::string day = zone.local_date(*t);
    // The rows were picked by UTC hour keys, so the local day is checked again to keep hours of a
    // neighbouring day from opening a line outside the period.
    if (o.period && (day < o.period->since || day > o.period->until)) continue;
    auto [key, since, until] = time_bucket(o.kind, day);
    LineSums& line = lines[key];
    line.since = since;
    line.until = until;
    // With the registry estimate the cost starts at 0 here and is filled in per line below;
    // pricing the row as well would mix the two bases.
    add_to(line, model_key(r.model), figures_of(r, o.registry ? 0.0 : pricer.cost_cny(r)));
  }
  if (o.registry) {
    const PricingSettings settings = load_pricing_settings(&db);
    for (auto& [key, line] : lines) {
      const Period p = bucket_period(o, line.since, line.until, zone);
      line.figures.cost_cny = 0.0;
      for (auto& [model, f] : line.models) f.cost_cny = 0.0;
      // Registry costs are computed from event groups over a period, not from rollup rows, so each
      // line needs its own query over its own days. Only lines that already have rollup rows are
      // priced.
      for (const auto& [model, cost] : registry_costs(db, o, &p, settings)) {
        line.figures.cost_cny += cost;
        line.models[model].cost_cny += cost;
      }
    }
  }
  // The keys are fixed-width dates or months, so the map's text order is already time order and no
  // sort is needed.
  for (auto& [key, line] : lines) {
    report.lines.push_back(ReportLine{key, line.since, line.until, line.figures, costliest_first(line.models)});
  }
}

void session_lines(Db& db, Report& report, const TimeZone& zone) {
  const ReportOptions& o = report.options;
  views::BillRowPricer pricer(load_bill_settings(&db));
  report.usd_to_cny = pricer.usd_to_cny();
  const auto rows = o.period ? sum_bill_rows_by_session(db, utc_hour_key(o.period->from_utc),
                                                        utc_hour_key(o.period->to_utc))
                             : sum_bill_rows_by_session(db, "", "");
  std::map<std::string, LineSums> lines;
  // Kept apart from the sums because a row without an hour still counts towards its session's
  // figures but cannot date it. A session with only such rows has no entry here and keeps empty
  // since and until.
  std::map<std::string, std::pair<std::string, std::string>> hours;  // first and last hour
  for (const SessionBillRow& s : rows) {
    const BillRollupRow& r = s.row;
    if (!wanted(o, r.source, r.model)) continue;
    add_to(lines[s.session_id], model_key(r.model), figures_of(r, o.registry ? 0.0 : pricer.cost_cny(r)));
    if (r.hour.empty()) continue;
    auto [it, fresh] = hours.try_emplace(s.session_id, r.hour, r.hour);
    if (!fresh) {
      it->second.first = std::min(it->second.first, r.hour);
      it->second.second = std::max(it->second.second, r.hour);
    }
  }
  for (auto& [id, line] : lines) {
    if (const auto h = hours.find(id); h != hours.end()) {
      line.since = zone.local_date(unix_seconds_of(h->second.first).value_or(0));
      line.until = zone.local_date(unix_seconds_of(h->second.second).value_or(0));
    }
    report.lines.push_back(ReportLine{id, line.since, line.until, line.figures, costliest_first(line.models)});
  }
  // Sorts by last active hour, oldest first, on the hour keys rather than the local dates, so that
  // sessions of the same day are still ordered. Sessions without an hour compare as empty text and
  // come first; ties stay in session id order.
  std::stable_sort(report.lines.begin(), report.lines.end(), [&](const ReportLine& a, const ReportLine& b) {
    const auto ha = hours.find(a.key), hb = hours.find(b.key);
    const std::string la = ha == hours.end() ? "" : ha->second.second;
    const std::string lb = hb == hours.end() ? "" : hb->second.second;
    return la < lb;
  });
}

void model_lines(Db& db, Report& report) {
  const ReportOptions& o = report.options;
  const Period* period = o.period ? &*o.period : nullptr;
  const views::BillFigures f = views::compute_bill_figures(db, o.source, period);
  report.usd_to_cny = f.usd_to_cny;
  std::map<std::string, double> registry;
  if (o.registry) registry = registry_costs(db, o, period, load_pricing_settings(&db));
  for (const views::BillModel& m : f.models) {
    // The source was already applied when the figures were computed, so the filter's own source is
    // passed back to make that test succeed, leaving only the model test.
    if (!wanted(o, o.source.value_or(""), m.model)) continue;
    const std::string key = model_key(m.model);
    // A model for which the registry gave no cost gets 0 through the map's default value.
    report.lines.push_back(ReportLine{key, "", "", figures_of(m.tokens, o.registry ? registry[key] : m.cost_cny), {}});
  }
  std::stable_sort(report.lines.begin(), report.lines.end(), [](const ReportLine& a, const ReportLine& b) {
    return a.figures.cost_cny > b.figures.cost_cny;
  });
}

void tool_lines(Db& db, Report& report) {
  const ReportOptions& o = report.options;
  const Period* period = o.period ? &*o.period : nullptr;
  // This first pass over all sources supplies the list of tools and the exchange rate; each tool's
  // models are then computed separately, since the combined figures do not split a model by
  // source.
  const views::BillFigures all = views::compute_bill_figures(db, std::nullopt, period);
  report.usd_to_cny = all.usd_to_cny;
  const PricingSettings settings = load_pricing_settings(&db);
  for (const auto& [source, tokens] : all.tokens_by_source) {
    if (o.source && source != *o.source) continue;
    // A copy of the options pinned to this tool, so that the registry costs and the model filter
    // below see its events alone.
    ReportOptions one = o;
    one.source = source;
    const views::BillFigures f = views::compute_bill_figures(db, source, period);
    std::map<std::string, double> registry;
    if (o.registry) registry = registry_costs(db, one, period, settings);
    LineSums line;
    for (const views::BillModel& m : f.models) {
      if (!wanted(one, source, m.model)) continue;
      const std::string key = model_key(m.model);
      add_to(line, key, figures_of(m.tokens, o.registry ? registry[key] : m.cost_cny));
    }
    // With a model filter, a tool that never used that model ends up with no events and gets no
    // line.
    if (line.figures.tokens.events == 0) continue;
    report.lines.push_back(ReportLine{source, "", "", line.figures, costliest_first(line.models)});
  }
  std::stable_sort(report.lines.begin(), report.lines.end(), [](const ReportLine& a, const ReportLine& b) {
    return a.figures.cost_cny > b.figures.cost_cny;
  });
}

// Dollars are derived from the unrounded yuan, and a rate of 0 or less gives 0 instead of a
// division by zero. As totals are also summed unrounded, they can differ from the sum of the
// printed rows: three rows of 0.004 each print as 0.00 but total 0.01.
Json figures_json(const ReportFigures& f, double rate) {
  return Json{{"events", f.tokens.events},
              {"input_tokens", f.tokens.input_tokens},
              {"output_tokens", f.tokens.output_tokens},
              {"cache_read_tokens", f.tokens.cache_read_tokens},
              {"cache_write_tokens", f.cache_write_tokens()},
              {"cost_cny", views::money(f.cost_cny)},
              {"cost_usd", views::money(rate > 0 ? f.cost_cny / rate : 0.0)}};
}

}  // namespace

std::optional<ReportKind> report_kind_of(std::string_view text) {
  for (std::size_t i = 0; i < std::size(KIND_KEYS); ++i) {
    if (KIND_KEYS[i] == text) return static_cast<ReportKind>(i);
  }
  return std::nullopt;
}

std::string_view report_kind_key(ReportKind kind) { return KIND_KEYS[static_cast<std::size_t>(kind)]; }

Report build_report(const ReportOptions& options) {
  Db db = views::open_view_db();
  Report report;
  // Set before the switch because the builders take their filters and period from the report, not
  // from a parameter.
  report.options = options;
  const TimeZone zone = user_time_zone(&db);
  report.time_zone = zone.label();
  switch (options.kind) {
    case ReportKind::daily:
    case ReportKind::weekly:
    case ReportKind::monthly: time_lines(db, report, zone); break;
    case ReportKind::session: session_lines(db, report, zone); break;
    case ReportKind::model: model_lines(db, report); break;
    case ReportKind::tool: tool_lines(db, report); break;
  }
  for (ReportLine& line : report.lines) {
    report.totals.add(line.figures);
    // The builders collect models whether or not a breakdown was asked for, so they are dropped
    // here when it was not.
    if (!options.breakdown) line.models.clear();
  }
  return report;
}

Json report_json(const Report& report) {
  const ReportOptions& o = report.options;
  Json rows = Json::array();
  for (const ReportLine& line : report.lines) {
    Json row{{"key", line.key}};
    if (o.kind != ReportKind::model && o.kind != ReportKind::tool) {
      row["since"] = line.since;
      row["until"] = line.until;
    }
    // Merges the figures into the row beside its key and dates, giving one flat object; the
    // breakdown entries below are built the same way.
    row.update(figures_json(line.figures, report.usd_to_cny));
    if (o.breakdown) {
      Json models = Json::array();
      for (const auto& [model, f] : line.models) {
        Json m{{"model", model}};
        m.update(figures_json(f, report.usd_to_cny));
        models.push_back(std::move(m));
      }
      row["models"] = std::move(models);
    }
    rows.push_back(std::move(row));
  }
  // An option that was not given is written as null rather than left out, so these fields are
  // present in every report.
  return Json{{"report", report_kind_key(o.kind)},
              {"cost_basis", o.registry ? "registry" : "bill"},
              {"period", o.period ? period_json(*o.period) : Json()},
              {"time_zone", report.time_zone},
              {"usd_to_cny", report.usd_to_cny},
              {"source", o.source ? Json(*o.source) : Json()},
              {"model", o.model ? Json(*o.model) : Json()},
              {"rows", std::move(rows)},
              {"totals", figures_json(report.totals, report.usd_to_cny)}};
}

}  // namespace abacor::cli
