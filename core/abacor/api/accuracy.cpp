// Routes under /api/accuracy: the pyramid in its compact and full forms
// (each a fresh audit, stored), one layer on its own (stored nowhere), an
// audit on demand and the stored history of audits.

#include <string>

#include "abacor/accuracy/layers.h"
#include "abacor/accuracy/pyramid.h"
#include "abacor/api/routers.h"
#include "abacor/http/validation.h"
#include "abacor/util/text.h"

namespace abacor::api {

namespace {

constexpr std::int64_t DEFAULT_HISTORY_DAYS = 7;

// The layers offered one by one (L0 only exists within the whole pyramid).
Json single_layer(const std::string& name) {
  const std::string key = to_lower(name);
  Db db = get_scan_db();
  if (key == "l1") return accuracy::audit_l1(db).to_json();
  if (key == "l2") return accuracy::audit_l2(db).to_json();
  if (key == "l3") return accuracy::audit_l3(db).to_json();
  if (key == "l4") return accuracy::audit_l4(db).to_json();
  return Json{{"error", "未知层级: " + name + "，可选: L1/L2/L3/L4"}};
}

}  // namespace

void register_accuracy_routes(http::Router& r) {
  r.get("/pyramid", [](const http::Request&) { return accuracy::pyramid_summary(); });
  r.get("/pyramid/full",
        [](const http::Request&) { return accuracy::run_full_audit().to_json(); });
  r.get(R"(/layer/([^/]+))",
        [](const http::Request& req) { return single_layer(req.matches[1]); });
  r.post("/run", [](const http::Request&) {
    const accuracy::PyramidResult result = accuracy::run_full_audit();
    return Json{{"ok", true},
                {"generated_at", result.generated_at},
                {"overall_score", result.score_json()},
                {"overall_confidence", result.overall_confidence},
                {"recommendations", result.recommendations}};
  });
  r.get("/history", [](const http::Request& req) {
    http::Validator v(req);
    const std::int64_t days = v.query_int("days", DEFAULT_HISTORY_DAYS);
    v.check();
    Db db = get_scan_db();
    return accuracy::audit_history(db, days);
  });
}

}  // namespace abacor::api
