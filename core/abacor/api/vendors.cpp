// Routes under /api/vendors: spend per vendor and region, the vendor
// catalogue with effective prices, the domestic / international comparison.
// Read only.

#include "abacor/api/routers.h"
#include "abacor/views/models_view.h"

namespace abacor::api {

void register_vendors_routes(http::Router& r) {
  r.get("/summary", [](const http::Request&) { return views::vendors_summary(); });
  r.get("/models", [](const http::Request&) { return views::vendor_catalogue(); });
  r.get("/regional-comparison", [](const http::Request&) { return views::regional_comparison(); });
}

}  // namespace abacor::api
