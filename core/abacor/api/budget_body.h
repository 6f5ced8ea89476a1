#pragma once
// The budget body shared by the ledger and settings routers:
// {vendor_budgets, platform_budgets}, each a mapping from name to number or null.

#include <optional>

#include "abacor/http/validation.h"
#include "abacor/util/json.h"

namespace abacor::api {

struct BudgetPatch {
  std::optional<Json> vendor_budgets;
  std::optional<Json> platform_budgets;
};

// Reads both fields; a field that is neither null nor an object of numbers
// fails validation (422 at v.check()).
BudgetPatch read_budget_patch(http::Validator& v);

}  // namespace abacor::api
