// Routes under /api/optimize: the compression rules, their estimate over the
// store, the real compression run with the RTK tool and the before/after
// comparison. POST /analyze only reads and stays allowed on a read-only
// instance; POST /apply writes measurements and is refused there by the
// request guard. /analyze and /comparison take a period (period_query.h);
// with one, their reply adds `period`.

#include "abacor/api/period_query.h"
#include "abacor/api/routers.h"
#include "abacor/optimizer/executor.h"
#include "abacor/views/optimize_view.h"

namespace abacor::api {

void register_optimize_routes(http::Router& r) {
  r.get("/rtk", [](const http::Request&) { return optimizer::rtk_status(); });
  r.get("/rules", [](const http::Request&) { return views::optimize_rules(); });
  r.post("/analyze", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::run_analysis(period), period);
  });
  r.post("/apply", [](const http::Request&) { return views::apply_optimization_internal(); });
  r.get("/comparison", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::get_comparison(period), period);
  });
}

}  // namespace abacor::api
