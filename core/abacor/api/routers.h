#pragma once
// One registration function per API area; app.cpp mounts them in order.

#include "abacor/http/router.h"

namespace abacor::api {

struct RouterSpec {
  const char* prefix;
  const char* tag;  // the prefix's last segment, grouping the routes
  void (*mount)(http::Router&);
};

void register_ingest_routes(http::Router& r);
// The maintenance endpoints under the same prefix (ingest_maintenance.cpp).
void register_ingest_maintenance_routes(http::Router& r);
void register_dashboard_routes(http::Router& r);
void register_optimize_routes(http::Router& r);
void register_ledger_routes(http::Router& r);
void register_settings_routes(http::Router& r);
void register_bill_pricing_routes(http::Router& r);
void register_connections_routes(http::Router& r);
void register_analysis_routes(http::Router& r);
void register_report_routes(http::Router& r);
void register_vendors_routes(http::Router& r);
void register_alerts_routes(http::Router& r);
void register_models_routes(http::Router& r);
void register_agent_routes(http::Router& r);
void register_accuracy_routes(http::Router& r);
void register_sync_routes(http::Router& r);

}  // namespace abacor::api
