// Routes under /api/vendors: spend per vendor and region, the vendor
// catalogue with effective prices, the domestic / international comparison.
// Read only.

#include "abacor/api/period_query.h"
#include "abacor/api/routers.h"
#include "abacor/views/models_view.h"

namespace abacor::api {

void register_vendors_routes(http::Router& r) {
  r.get("/summary", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::vendors_summary(period ? &*period : nullptr), period);
  });
  r.get("/models", [](const http::Request&) { return views::vendor_catalogue(); });
  r.get("/regional-comparison", [](const http::Request&) { return views::regional_comparison(); });
}

}  // namespace abacor::api
