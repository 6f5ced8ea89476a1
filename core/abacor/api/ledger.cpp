// Routes under /api/ledger: the bill overview, insights and budgets, of all
// time or of a period (period_query.h). The PATCH is refused on a read-only
// instance by the request guard.

#include "abacor/api/budget_body.h"
#include "abacor/api/period_query.h"
#include "abacor/api/routers.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/views/ledger_view.h"

namespace abacor::api {

void register_ledger_routes(http::Router& r) {
  r.get("/formulas", [](const http::Request&) { return views::ledger_formulas(); });
  r.get("/summary", [](const http::Request& req) {
    const auto period = period_of(req);
    if (!period) return views::ledger_summary();
    return with_period(views::ledger_summary(&*period, period->zone), period);
  });
  r.get("/insights", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::ledger_insights(period ? &*period : nullptr), period);
  });
  r.get("/budgets", [](const http::Request& req) {
    const auto period = period_of(req);
    if (!period) return views::ledger_budgets();
    return with_period(views::ledger_budgets(&*period, period->zone), period);
  });
  r.patch("/budgets", [](const http::Request& req) {
    http::Validator v(req);
    const BudgetPatch patch = read_budget_patch(v);
    v.check();
    return views::save_ledger_budgets(patch.vendor_budgets, patch.platform_budgets);
  });
}

}  // namespace abacor::api
