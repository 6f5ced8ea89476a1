/*
 * Answers the overview page's requests, each on its own store connection. Event groups supply the
 * token totals and the log estimate, while the bill figures are computed separately and placed
 * beside them. A device filter becomes a slice of hourly rows, which either stands alone or is
 * subtracted from the whole; groups and bill are both cut by it, so the two estimates cover the
 * same events. The daily trend goes by UTC days without a period and by local days with one.
 */
#include "abacor/views/dashboard_view.h"

#include <array>
#include <map>

#include "abacor/views/bill_view.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_time_rollup.h"
#include "abacor/pricing/cost.h"
#include "abacor/util/numbers.h"
#include "abacor/views/device_filter.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

// An origin other than real, demo or empty counts in `all` only, so real and demo need not add up
// to it.
Json data_breakdown(const std::vector<EventGroup>& groups) {
  std::int64_t real = 0, demo = 0, all = 0;
  for (const EventGroup& g : groups) {
    all += g.events;
    if (g.data_origin == "real" || g.data_origin.empty()) real += g.events;
    if (g.data_origin == "demo") demo += g.events;
  }
  return Json{{"real", real}, {"demo", demo}, {"all", all}};
}

// The period's events per local day of `zone`, from the time rollup's UTC
// hours: an hour belongs to the local day holding its last second, as the
// period's own ends take the UTC hour holding them.
Json period_days(Db& db, const Period& period, const TimeZone& zone, const sync::DeviceSlice* slice) {
  // The rollups must be current before the query below reads them; the result of the inner call is
  // what the time rollup is brought up to date with.
  ensure_event_time_rollup(db, ensure_period_rollups(db));
  // Both ends are cut down to the full hour, the start included and the end not. A period that
  // starts at 18:30 UTC reads from 18:00, and one that ends at 18:30 stops before 18:00, so
  // adjoining periods never share an hour.
  const std::int64_t from_hour = period.from_utc - period.from_utc % 3600;
  const std::int64_t to_hour = period.to_utc - period.to_utc % 3600;
  // The WHERE clause narrows the rows to whole UTC days, the last one included because the end may
  // fall inside it; HAVING then trims them to the exact hours. Rows with a negative hour have no
  // usable time and are left out.
  SQLite::Statement q(db,
                      "SELECT (CAST(strftime('%s', day) AS INTEGER) + hour * 3600) AS at, SUM(events), "
                      "SUM(input_tokens), SUM(output_tokens) FROM event_time_rollup "
                      "WHERE day >= date(?1, 'unixepoch') AND day <= date(?2, 'unixepoch') "
                      "AND hour >= 0 GROUP BY day, hour HAVING at >= ?1 AND at < ?2");
  q.bind(1, from_hour);
  q.bind(2, to_hour);
  std::map<std::string, std::array<std::int64_t, 3>> days;
  // A slice that is not subtracted holds all the rows wanted, so the query is never stepped and
  // `days` starts empty.
  while (!(slice && !slice->subtract) && q.executeStep()) {
    // At UTC+5:30 the hour from 18:00 UTC runs from 23:30 to 00:29:59 local time, and its last
    // second puts it in the new day. Each array holds input, output and events, an order that
    // differs from the query's columns.
    auto& d = days[zone.local_date(q.getColumn(0).getInt64() + 3599)];
    d[0] += q.getColumn(2).getInt64();
    d[1] += q.getColumn(3).getInt64();
    d[2] += q.getColumn(1).getInt64();
  }
  if (slice) {
    const std::int64_t sign = slice->subtract ? -1 : 1;
    for (const sync::DeviceRollupRow& r : slice->rows) {
      const auto at = parse_utc_text(r.bill.hour.substr(0, 10) + "T" + r.bill.hour.substr(11, 2) + ":00:00Z");
      if (!at) continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
      // Uses the same last-second rule as the query's rows; otherwise a subtracted hour could be
      // taken from a different day than the one it was added to.
      auto& d = days[zone.local_date(seconds + 3599)];
      d[0] += sign * r.bill.input_tokens;
      d[1] += sign * r.bill.output_tokens;
      d[2] += sign * r.bill.events;
    }
  }
  Json out = Json::array();
  for (const auto& [date, d] : days) {
    // A day whose events were all subtracted, such as 5 less 5, is left out instead of being
    // listed with zeros.
    if (d[2] == 0) continue;
    out.push_back(Json{{"date", date}, {"input", d[0]}, {"output", d[1]}, {"events", d[2]}});
  }
  return out;
}

}  // namespace

Json dashboard_data_sources() {
  Db db = open_view_db();
  return data_breakdown(read_event_groups(db));
}

Json dashboard_summary(const Period* period, const std::optional<sync::DeviceFilter>& device) {
  Db db = open_view_db();
  const auto slice = device_slice_of(db, device, period);
  auto groups = read_event_groups(db, period);
  // Cut before anything is summed, so that the totals, the log estimate and the breakdown all
  // follow the device filter.
  if (slice) groups = device_groups(groups, *slice);
  const PricingSettings settings = load_pricing_settings(&db);

  std::int64_t events = 0, input = 0, output = 0, hit_events = 0;
  for (const EventGroup& g : groups) {
    events += g.events;
    input += g.input_tokens;
    output += g.output_tokens;
    // A group with a cache hit counts with all its events, so cache_hit_rate is a share of events,
    // not of tokens.
    if (g.cache_hit > 0) hit_events += g.events;
  }
  // Events without a model name count in the token totals but are not priced here.
  double cost = 0.0;
  std::int64_t unconfigured = 0;
  for (const ModelUsage& usage : usage_by_model(groups)) {
    if (!usage.model || usage.model->empty()) continue;
    const CostBreakdown b = cost_breakdown_from_row(usage.row(), settings);
    cost += b.cost_cny;
    // Counts models, not events: each named model that needs a user price adds one, however often
    // it was called.
    if (b.needs_user_config) ++unconfigured;
  }
  BillFigures bill = compute_bill_figures(db, std::nullopt, period);
  // Changes `bill` in place, so it has to run before the source costs, the headline and the cache
  // tokens are read from it.
  if (slice) limit_bill_to_devices(bill, *slice, db);
  Json by_source = Json::array();
  for (const ModelUsage& s : usage_by_source(groups)) {
    // The list follows the sources of the event groups; one without a bill cost is still listed,
    // at 0.
    const auto b = bill.cost_by_source.find(s.source);
    by_source.push_back(Json{{"source", s.source},
                             {"total_input", s.ti},
                             {"total_output", s.t_out},
                             {"total_events", s.events},
                             {"bill_cost_cny", money(b == bill.cost_by_source.end() ? 0.0 : b->second)}});
  }
  const Json legend = get_formula_legend();
  Json reply{{"data_breakdown", data_breakdown(groups)},
              {"total_events", events},
              {"total_input", input},
              {"total_output", output},
              {"total_tokens", input + output},
              {"estimated_cost_cny", money(cost)},
              {"cost_formula_display", legend["cost_cny_domestic"].get<std::string>() + "；" +
                                           legend["cost_cny_intl"].get<std::string>()},
              {"formula_legend", legend},
              {"unconfigured_models", unconfigured},
              {"cache_hit_rate", percent(hit_events, events)},
              {"by_source", by_source}};
  reply.update(bill_headline_json(bill));
  reply["bill_cache_read_tokens"] = bill.tokens.cache_read_tokens;
  reply["bill_cache_write_tokens"] = bill.tokens.write_5m_tokens + bill.tokens.write_1h_tokens;
  return reply;
}

Json dashboard_by_day(const Period* period, const TimeZone& zone, const std::optional<sync::DeviceFilter>& device) {
  Db db = open_view_db();
  const auto slice = device_slice_of(db, device, period);
  // `zone` matters only on this path. Without a period the days are those stored in daily_summary.
  if (period) return period_days(db, *period, zone, slice ? &*slice : nullptr);
  SQLite::Statement q(db,
                      "SELECT date, SUM(total_input), SUM(total_output), SUM(total_events) "
                      "FROM daily_summary GROUP BY date ORDER BY date");
  Json out = Json::array();
  if (!slice) {
    while (q.executeStep()) {
      out.push_back(Json{{"date", q.getColumn(0).getString()},
                         {"input", q.getColumn(1).getInt64()},
                         {"output", q.getColumn(2).getInt64()},
                         {"events", q.getColumn(3).getInt64()}});
    }
    return out;
  }
  // One device or this machine: the summary's UTC days with the slice's
  // hours (dated as date(timestamp) dates them) added or taken away.
  std::map<std::string, std::array<std::int64_t, 3>> days;
  // The stored days are loaded only when the slice is to be taken away from them; for a single
  // device the slice's rows are the whole answer.
  while (slice->subtract && q.executeStep()) {
    days[q.getColumn(0).getString()] = {q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                                        q.getColumn(3).getInt64()};
  }
  const std::int64_t sign = slice->subtract ? -1 : 1;
  for (const sync::DeviceRollupRow& r : slice->rows) {
    // An hour text shorter than a date cannot be put in a day.
    if (r.bill.hour.size() < 10) continue;
    auto& d = days[r.bill.hour.substr(0, 10)];
    d[0] += sign * r.bill.input_tokens;
    d[1] += sign * r.bill.output_tokens;
    d[2] += sign * r.bill.events;
  }
  for (const auto& [date, d] : days) {
    if (d[2] == 0) continue;
    out.push_back(Json{{"date", date}, {"input", d[0]}, {"output", d[1]}, {"events", d[2]}});
  }
  return out;
}

Json dashboard_by_tool(const Period* period, const std::optional<sync::DeviceFilter>& device) {
  Db db = open_view_db();
  const auto slice = device_slice_of(db, device, period);
  auto groups = read_event_groups(db, period);
  if (slice) groups = device_groups(groups, *slice);
  const PricingSettings settings = load_pricing_settings(&db);
  BillFigures bill = compute_bill_figures(db, std::nullopt, period);
  if (slice) limit_bill_to_devices(bill, *slice, db);
  Json out = Json::array();
  // The log cost comes from the groups and the bill cost from `bill`, joined by source name. A
  // source the bill does not know gets a cost and cache tokens of 0.
  for (const auto& [s, cost] : priced_sources(groups, settings)) {
    const auto b = bill.cost_by_source.find(s.source);
    const auto t = bill.tokens_by_source.find(s.source);
    const BillTokens tokens = t == bill.tokens_by_source.end() ? BillTokens{} : t->second;
    out.push_back(Json{{"source", s.source},
                       {"total_input", s.ti},
                       {"total_output", s.t_out},
                       {"total_events", s.events},
                       {"cost_cny", money(cost)},
                       {"cache_hit_rate", percent(s.cache_hit_events, s.events)},
                       {"bill_cost_cny", money(b == bill.cost_by_source.end() ? 0.0 : b->second)},
                       {"bill_cache_read_tokens", tokens.cache_read_tokens},
                       {"bill_cache_write_tokens", tokens.write_5m_tokens + tokens.write_1h_tokens}});
  }
  return out;
}

}  // namespace abacor::views
