// Routes under /api/analysis (waste diagnoses, dead models, the model
// lifecycle, the cache analysis) and /api/report (the return-on-investment
// report). Both only read; each diagnosis request runs on one connection.

#include "abacor/analysis/diagnostics.h"
#include "abacor/api/period_query.h"
#include "abacor/api/routers.h"
#include "abacor/http/validation.h"
#include "abacor/views/analysis_view.h"
#include "abacor/views/event_groups.h"

namespace abacor::api {

void register_analysis_routes(http::Router& r) {
  r.get("/waste", [](const http::Request& req) {
    // The optional lives until the handler returns, so the pointer into it stays valid for the
    // whole call below. An absent period is passed as nullptr, which counts all stored events.
    const auto period = period_of(req);
    Db db = views::open_view_db();
    return with_period(
        Json{{"diagnoses",
              analysis::collect_waste_diagnoses(db, 10, 1.0, period ? &*period : nullptr)}},
        period);
  });
  r.get("/dead-models", [](const http::Request& req) {
    http::Validator v(req);
    // Defaults to 30 days and accepts 7 to 180; the check runs before a connection is opened.
    const std::int64_t days = v.query_int("inactive_days", 30, {.ge = 7, .le = 180});
    v.check();
    Db db = views::open_view_db();
    // The chosen days shape only dead_models. The lifecycle summary has fixed windows, so with
    // inactive_days=90 its dead_models_30d can differ from the length of the list.
    return Json{{"inactive_days", days},
                {"dead_models", analysis::collect_dead_model_diagnoses(db, days)},
                {"lifecycle", analysis::collect_model_lifecycle_summary(db)}};
  });
  r.get("/lifecycle", [](const http::Request&) {
    Db db = views::open_view_db();
    return analysis::collect_model_lifecycle_summary(db);
  });
  r.get("/cache", [](const http::Request& req) {
    // The view takes only the period and no connection, unlike the diagnosis routes above.
    const auto period = period_of(req);
    return with_period(views::cache_analysis(period ? &*period : nullptr), period);
  });
}

void register_report_routes(http::Router& r) {
  r.get("/roi", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::roi_report(period ? &*period : nullptr), period);
  });
}

}  // namespace abacor::api
