/*
 * Reads the two budget mappings of a request body, recording faults in the validator, so the
 * caller must run v.check() before using the patch.
 */
#include "abacor/api/budget_body.h"

namespace abacor::api {

namespace {

std::optional<Json> read_mapping(http::Validator& v, const char* name) {
  const auto value = v.body_value(name);
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    v.fail("body", name, "value is not a valid dict", "type_error.dict");
    return std::nullopt;
  }
  for (const auto& [key, amount] : value->items()) {
    // The first bad amount ends the reading: {"a": 5, "b": "x"} under vendor_budgets is reported
    // as vendor_budgets.b.
    if (!amount.is_number()) {
      v.fail("body", std::string(name) + "." + key, "value is not a valid float",
             "type_error.float");
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

BudgetPatch read_budget_patch(http::Validator& v) {
  BudgetPatch patch;
  patch.vendor_budgets = read_mapping(v, "vendor_budgets");
  patch.platform_budgets = read_mapping(v, "platform_budgets");
  return patch;
}

}  // namespace abacor::api
