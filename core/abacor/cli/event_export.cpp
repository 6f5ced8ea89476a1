/*
 * Writes stored events with their cost to a stream as CSV or JSON Lines. One connection serves
 * both the bill settings and the event rows, and each row is priced and written inside the
 * callback, so this code collects no list of events.
 */
#include "abacor/cli/event_export.h"

#include "abacor/cli/report_table.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/event_hour_rollup.h"
#include "abacor/util/json.h"
#include "abacor/util/numbers.h"
#include "abacor/views/bill_view.h"
#include "abacor/views/event_groups.h"

namespace abacor::cli {

std::int64_t export_events(std::ostream& out, ExportFormat format, const Period* period) {
  Db db = views::open_view_db();
  views::BillRowPricer pricer(load_bill_settings(&db));
  // Taken from the pricer so that the USD column uses the same rate as the pricing.
  const double rate = pricer.usd_to_cny();
  if (format == ExportFormat::csv) {
    // The names must keep the order in which the callback writes the fields.
    out << "id,timestamp,source,model,event_type,session_id,project,input_tokens,output_tokens,"
           "cache_read_tokens,cache_write_tokens,cache_hit,data_origin,cost_cny,cost_usd\r\n";
  }
  std::int64_t n = 0;
  // A null period is passed on as two empty hour keys.
  const std::string from = period ? utc_hour_key(period->from_utc) : "";
  const std::string to = period ? utc_hour_key(period->to_utc) : "";
  for_each_event_bill_row(db, from, to, [&](const EventBillRow& e) {
    const BillRollupRow& r = e.row;
    const double cny = round_half_even(pricer.cost_cny(r), 6);
    // Converted from the unrounded CNY cost, so rounding does not add up; a rate of 0 gives 0
    // rather than a division by zero.
    const double usd = round_half_even(rate > 0 ? pricer.cost_cny(r) / rate : 0.0, 6);
    // Both kinds of cache write share one output column: 200 and 50 tokens are written as 250.
    const std::int64_t writes = r.write_5m_tokens + r.write_1h_tokens;
    if (format == ExportFormat::csv) {
      out << e.id << ',' << csv_field(e.timestamp) << ',' << csv_field(r.source) << ','
          << csv_field(r.model.value_or("")) << ',' << csv_field(e.event_type) << ',' << csv_field(e.session_id)
          << ',' << csv_field(e.project) << ',' << r.input_tokens << ',' << r.output_tokens << ','
          << r.cache_read_tokens << ',' << writes << ',' << e.cache_hit << ',' << csv_field(e.data_origin) << ','
          << fixed(cny, 6) << ',' << fixed(usd, 6) << "\r\n";
    } else {
      // A missing model is null here, while the CSV leaves its field empty.
      const Json j{{"id", e.id},
                   {"timestamp", e.timestamp},
                   {"source", r.source},
                   {"model", r.model ? Json(*r.model) : Json()},
                   {"event_type", e.event_type},
                   {"session_id", e.session_id},
                   {"project", e.project},
                   {"input_tokens", r.input_tokens},
                   {"output_tokens", r.output_tokens},
                   {"cache_read_tokens", r.cache_read_tokens},
                   {"cache_write_tokens", writes},
                   {"cache_hit", e.cache_hit},
                   {"data_origin", e.data_origin},
                   {"cost_cny", cny},
                   {"cost_usd", usd}};
      out << dump_json(j) << '\n';
    }
    ++n;
  });
  return n;
}

}  // namespace abacor::cli
