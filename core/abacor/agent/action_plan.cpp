#include "abacor/agent/action_plan.h"

#include <algorithm>

namespace abacor::agent {

Json build_action_plan(const Json&, const Json&, const Json&, const Json&, const Json&,
                       const Json&) {
  // A candidate would be proposed here only when the application can execute
  // it and it changes the tool in use; no finding qualifies.
  return operable_actions(Json::array());
}

Json operable_actions(const Json& actions) {
  Json kept = Json::array();
  if (!actions.is_array()) return kept;
  for (const Json& action : actions) {
    if (!action.is_object()) continue;
    const auto executable = action.find("auto_executable");
    if (executable == action.end() || !executable->is_boolean() || !executable->get<bool>()) {
      continue;
    }
    const auto type = action.find("action_type");
    std::string_view type_text;
    if (type != action.end() && type->is_string()) type_text = type->get_ref<const std::string&>();
    if (std::find(NOT_OPERABLE.begin(), NOT_OPERABLE.end(), type_text) != NOT_OPERABLE.end()) {
      continue;
    }
    kept.push_back(action);
  }
  return kept;
}

}  // namespace abacor::agent
