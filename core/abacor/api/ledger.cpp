// Routes under /api/ledger: the bill overview, insights and budgets. The
// PATCH is refused on a read-only instance by the request guard.

#include "abacor/api/budget_body.h"
#include "abacor/api/routers.h"
#include "abacor/views/ledger_view.h"

namespace abacor::api {

void register_ledger_routes(http::Router& r) {
  r.get("/formulas", [](const http::Request&) { return views::ledger_formulas(); });
  r.get("/summary", [](const http::Request&) { return views::ledger_summary(); });
  r.get("/insights", [](const http::Request&) { return views::ledger_insights(); });
  r.get("/budgets", [](const http::Request&) { return views::ledger_budgets(); });
  r.patch("/budgets", [](const http::Request& req) {
    http::Validator v(req);
    const BudgetPatch patch = read_budget_patch(v);
    v.check();
    return views::save_ledger_budgets(patch.vendor_budgets, patch.platform_budgets);
  });
}

}  // namespace abacor::api
