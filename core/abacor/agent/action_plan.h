#pragma once
// The action plan: from a cycle's findings, the actions the application can
// carry out itself and that would change the AI tool in use. No finding
// leads to such an action today, so the plan is always empty; the advice
// lives in the diagnoses, alerts and savings stored beside it. The action
// record and the operable filter are still fixed here, because the run
// record, the report, the status and the execute route read them.
//
// An action: {id, priority, severity, title, detail, action_type,
// auto_executable}.

#include <array>
#include <string_view>

#include "abacor/util/json.h"

namespace abacor::agent {

// Action types that never count as operable, whatever auto_executable says.
inline constexpr std::array<std::string_view, 5> NOT_OPERABLE = {
    "cache", "report", "rtk_apply", "alert_resolve", "cursor_context"};

// The operable actions the findings call for: always an empty list. The
// dead models and fired alerts may be null.
Json build_action_plan(const Json& diagnoses, const Json& optimize_summary,
                       const Json& roi_summary, const Json& regional_summary,
                       const Json& dead_models = nullptr, const Json& fired_alerts = nullptr);

// The actions whose auto_executable is true and whose action_type is not in
// NOT_OPERABLE, in their order; null (or anything but a list) gives [].
Json operable_actions(const Json& actions);

}  // namespace abacor::agent
