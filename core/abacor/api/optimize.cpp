// Routes under /api/optimize: the compression rules, their estimate over the
// store, the real compression run with the RTK tool and the before/after
// comparison. POST /analyze only reads and stays allowed on a read-only
// instance; POST /apply writes measurements and is refused there by the
// request guard.

#include "abacor/api/routers.h"
#include "abacor/optimizer/executor.h"
#include "abacor/views/optimize_view.h"

namespace abacor::api {

void register_optimize_routes(http::Router& r) {
  r.get("/rtk", [](const http::Request&) { return optimizer::rtk_status(); });
  r.get("/rules", [](const http::Request&) { return views::optimize_rules(); });
  r.post("/analyze", [](const http::Request&) { return views::run_analysis(); });
  r.post("/apply", [](const http::Request&) { return views::apply_optimization_internal(); });
  r.get("/comparison", [](const http::Request&) { return views::get_comparison(); });
}

}  // namespace abacor::api
