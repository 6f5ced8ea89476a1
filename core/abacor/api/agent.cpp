// Routes under /api/agent: the agent's status and run history, a cycle on
// request (answered at once, run in the background), the scheduler's
// settings, the latest run's operable actions and their execution, and the
// Markdown report. The POST and PATCH routes are refused on a read-only
// instance by the request guard.

#include <string>

#include "abacor/agent/action_plan.h"
#include "abacor/agent/cycle.h"
#include "abacor/agent/scheduler.h"
#include "abacor/api/routers.h"
#include "abacor/http/validation.h"
#include "abacor/store/rows.h"
#include "abacor/views/optimize_view.h"

namespace abacor::api {

// Handlers that take input build a Validator and call check() before they use the values or reach
// the agent. The paths are relative to the prefix the router was created with.
void register_agent_routes(http::Router& r) {
  r.get("/status", [](const http::Request&) { return agent::get_agent_status(); });

  r.post("/run", [](const http::Request&) { return agent::start_manual_run(); });

  r.get("/runs", [](const http::Request& req) {
    http::Validator v(req);
    const std::int64_t limit = v.query_int("limit", 10);
    v.check();
    return Json{{"runs", agent::list_runs(limit)}};
  });

  r.get("/actions", [](const http::Request&) {
    const auto run = agent::latest_ok_run();
    // Without a successful run the answer keeps the same three keys, with an empty list and nulls,
    // so a client can read one shape in both cases.
    if (!run) return Json{{"actions", Json::array()}, {"summary", nullptr}, {"started_at", nullptr}};
    return Json{{"actions", agent::operable_actions(agent::parse_actions(run->actions_json))},
                {"summary", json_or_null(run->summary)},
                {"started_at", run->started_at}};
  });

  r.patch("/config", [](const http::Request& req) {
    http::Validator v(req);
    v.body();
    // Both stay empty unless the body gives them, which lets save_agent_config tell "not given"
    // from false or 0.
    std::optional<bool> enabled;
    std::optional<std::int64_t> interval;
    if (v.body_value("auto_enabled")) {
      // Only true and false switch the agent; anything else is a mistake.
      if (v.body().at("auto_enabled").is_boolean()) {
        enabled = v.body().at("auto_enabled").get<bool>();
      } else {
        v.fail("body", "auto_enabled", "value could not be parsed to a boolean", "type_error.bool");
      }
    }
    if (v.body_value("interval_seconds")) interval = v.body_int("interval_seconds", 0);
    // Checking before saving makes the update all or nothing: {"auto_enabled": "yes",
    // "interval_seconds": 600} saves neither setting.
    v.check();
    agent::save_agent_config(enabled, interval);
    return agent::get_agent_status();
  });

  r.get_raw("/report", [](const http::Request& req, http::Response& res) {
    http::Validator v(req);
    const std::int64_t run_id = v.query_int("run_id", 0);
    v.check();
    // A run_id of 0 counts as absent, so ?run_id=0 and no parameter both pass nullopt.
    const std::string report =
        agent::build_markdown_report(run_id != 0 ? std::optional(run_id) : std::nullopt);
    res.set_content(report, "text/markdown; charset=utf-8");
  });

  r.post(R"(/execute/([^/]+))", [](const http::Request& req) {
    const std::string action_id = req.matches[1];
    // Only the latest successful run is searched, so an id taken from an older run's list gives
    // 404 unless the newest plan contains it too.
    const auto run = agent::latest_ok_run();
    if (!run) throw http::not_found("无可用行动清单");
    const Json actions = agent::parse_actions(run->actions_json);
    const Json* action = nullptr;
    // The first match wins, and entries that are not objects or lack a text id are skipped. The
    // pointer refers into `actions`, which must stay alive and unchanged until the handler
    // returns.
    for (const Json& a : actions) {
      if (a.is_object() && a.contains("id") && a["id"].is_string() && a["id"] == action_id) {
        action = &a;
        break;
      }
    }
    if (action == nullptr) throw http::not_found("未找到行动 " + action_id);
    const auto executable = action->find("auto_executable");
    // A missing flag is refused just like false; only the JSON value true lets the action run.
    if (executable == action->end() || *executable != true) {
      throw http::bad_request("该行动需人工确认，无法自动执行");
    }
    // A type that is not text is turned into its JSON form, so 7 becomes "7" and ends in the
    // unknown-type refusal below instead of a conversion error. A missing type becomes the empty
    // string and ends there too.
    const std::string type = action->value("action_type", Json("")).is_string()
                                 ? action->value("action_type", std::string())
                                 : action->value("action_type", Json()).dump();
    if (type == "rtk_apply") return views::apply_optimization_internal();
    // Nothing is generated here; the answer only points to the report route, which builds the text
    // when it is fetched.
    if (type == "report") {
      return Json{{"status", "ok"}, {"message", "报告已生成"}, {"report_path", "/api/agent/report"}};
    }
    throw http::bad_request("未知行动类型: " + type);
  });
}

}  // namespace abacor::api
