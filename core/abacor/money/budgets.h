#pragma once
// Monthly budgets in CNY per model vendor and per tool platform: built-in
// defaults, overlaid with what the user stored in `budget_config` under the
// keys "vendor_budgets" and "platform_budgets" (each a JSON object from name
// to number).
//
// Every function opens its own store connection (init_db must have run),
// commits what it writes and closes it. Store errors reach the caller as
// SQLite::Exception. Safe from any thread.

#include <array>
#include <optional>
#include <string_view>

#include "abacor/store/connection.h"

#include "abacor/util/json.h"

namespace abacor {

struct NamedBudget {
  std::string_view name;
  double cny;
};

// Registry vendor names, plus "Cursor" (standing in for "Anysphere" when
// that has no budget of its own) and "_default" (every vendor without one).
extern const std::array<NamedBudget, 15> DEFAULT_VENDOR_BUDGETS;
inline constexpr std::string_view DEFAULT_BUDGET_KEY = "_default";
inline constexpr double DEFAULT_BUDGET_CNY = 200.0;

inline constexpr std::string_view BUDGET_FORMULA = "剩余预算(¥) = 月度预算(¥) − 累计花费(¥)";

// The defaults (DEFAULT_VENDOR_BUDGETS, or each platform's
// default_budget_cny in PLATFORMS order) overlaid with the stored object:
// stored entries replace defaults of the same name in place, stored names
// without a default follow the defaults. A missing row, a value that is not
// JSON or not a JSON object reads as the defaults alone; a stored entry that
// is not a number is ignored. Every value is a real. Read on `conn` when
// given, else on a connection of their own.
Json get_vendor_budgets(Db* conn = nullptr);
Json get_platform_budgets(Db* conn = nullptr);

// A vendor's own budget unless it is absent or 0; for "Anysphere" then the
// "Cursor" budget unless absent or 0; otherwise the effective "_default".
double budget_for_vendor(std::string_view vendor_name);

// The stored or default entry of the key, whatever its value (0 included);
// 200.0 for a key that is no platform and has no entry.
double budget_for_platform(std::string_view platform_key);

// The same two rules on budgets already read (get_vendor_budgets(),
// get_platform_budgets()), for views that need many vendors' budgets.
double vendor_budget_in(const Json& vendor_budgets, std::string_view vendor_name);
double platform_budget_in(const Json& platform_budgets, std::string_view platform_key);

// The sum of the effective vendor budgets' named entries ("_default" left
// out): what the whole month may cost.
double total_vendor_budget(Db* conn = nullptr);

// A month's pace: `spent_cny` in the first `days_elapsed` days (the current
// day counted whole) of a month of `days_in_month` days, projected linearly
// to the month's end; the day of the month on which that pace reaches
// `budget_cny` (nullopt when it does not within the month, or when nothing
// was spent or there is no budget). days_elapsed is at least 1.
struct BudgetPace {
  double projected_cny = 0.0;
  std::optional<int> runs_out_day;
  bool operator==(const BudgetPace&) const = default;
};
BudgetPace budget_pace(double spent_cny, double budget_cny, int days_elapsed, int days_in_month);

// Replaces each given stored object as a whole (no merge with what was
// stored); an absent argument leaves its key untouched. One commit.
// Throws std::invalid_argument, before writing anything, when a given value
// is not a JSON object whose values are all numbers.
void save_budgets(const std::optional<Json>& vendor_budgets = std::nullopt,
                  const std::optional<Json>& platform_budgets = std::nullopt);

// {vendors: budget_for_vendor of every VENDORS key in order,
//  platforms: budget_for_platform of every platform key, formula}.
Json list_budget_defaults();

}  // namespace abacor
