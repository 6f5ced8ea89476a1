/*
 * Works out the monthly budgets in force and how fast one is being spent. Built-in defaults are
 * overlaid with two JSON objects kept in a key-value table, one for vendors and one for platforms,
 * and the lookups resolve a name against such a mapping with fallbacks, so a caller can read once
 * and look up many names. Saving checks both mappings before it touches the database. The pace
 * calculation stands apart and works on plain numbers.
 */
#include "abacor/money/budgets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "abacor/store/kv_settings.h"
#include "abacor/store/connection.h"
#include "abacor/catalogue/platforms.h"
#include "abacor/catalogue/vendors.h"

namespace abacor {

// The last entry is the fallback for names not listed, and total_vendor_budget leaves it out. The
// array size is written by hand: a larger number than there are entries would add empty ones at
// the end.
constexpr std::array<NamedBudget, 15> DEFAULT_VENDOR_BUDGETS = {{
    {"Anthropic", 500.0},
    {"OpenAI", 400.0},
    {"Google", 200.0},
    {"DeepSeek", 300.0},
    {"Alibaba", 250.0},
    {"Zhipu", 150.0},
    {"Cursor", 200.0},
    {"Anysphere", 200.0},
    {"Microsoft", 100.0},
    {"Moonshot", 120.0},
    {"ByteDance", 100.0},
    {"Mistral", 80.0},
    {"Baidu", 100.0},
    {"Tencent", 100.0},
    {DEFAULT_BUDGET_KEY, DEFAULT_BUDGET_CNY},
}};

namespace {

constexpr const char* TABLE = "budget_config";
constexpr const char* VENDOR_KEY = "vendor_budgets";
constexpr const char* PLATFORM_KEY = "platform_budgets";

Json default_vendor_budgets() {
  Json out = Json::object();
  for (const auto& [name, cny] : DEFAULT_VENDOR_BUDGETS) out[std::string(name)] = cny;
  return out;
}

Json default_platform_budgets() {
  Json out = Json::object();
  for (const auto& platform : PLATFORMS) {
    out[std::string(platform.key)] = platform.default_budget_cny;
  }
  return out;
}

// Defaults overlaid with the stored object. A damaged row (not JSON, not an
// object) is ignored until the next save replaces it; so is a single entry
// that is not a number, which no save writes.
Json effective_budgets(Db* conn, const char* key, Json defaults) {
  std::optional<std::string> text;
  read_on_connection(conn, [&](Db& db) { text = get_kv(db, TABLE, key); });
  if (!text) return defaults;
  // Text that is not JSON becomes a discarded value, which is not an object either, so both kinds
  // of damage leave through the same check.
  const Json stored = parse_json(*text).value_or(Json(Json::value_t::discarded));
  if (!stored.is_object()) return defaults;
  for (const auto& [name, value] : stored.items()) {
    // Only the stored names change: {"OpenAI": 600} raises that vendor and keeps every other
    // default. The number check also lets the lookups below call get<double>() without a test of
    // their own.
    if (value.is_number()) defaults[name] = value.get<double>();
  }
  return defaults;
}

// The entry of `name` when present and not 0.
std::optional<double> nonzero_entry(const Json& budgets, const std::string& name) {
  const auto it = budgets.find(name);
  if (it == budgets.end() || it->get<double>() == 0.0) return std::nullopt;
  return it->get<double>();
}

// The stored form of a budget mapping: every value a real, non-ASCII kept.
std::string budget_text(const Json& budgets, const char* what) {
  if (!budgets.is_object()) {
    throw std::invalid_argument(std::string(what) + " must be an object");
  }
  Json out = Json::object();
  for (const auto& [name, value] : budgets.items()) {
    if (!value.is_number()) {
      throw std::invalid_argument(std::string(what) + "." + name + " must be a number");
    }
    out[name] = value.get<double>();
  }
  return dump_json(out);
}

}  // namespace

Json get_vendor_budgets(Db* conn) {
  return effective_budgets(conn, VENDOR_KEY, default_vendor_budgets());
}

Json get_platform_budgets(Db* conn) {
  return effective_budgets(conn, PLATFORM_KEY, default_platform_budgets());
}

// A vendor entry of 0 means "not set" and falls through to the default entry. Anysphere tries
// Cursor first: with Anysphere 0 and Cursor 250 it gets 250.
double vendor_budget_in(const Json& budgets, std::string_view vendor_name) {
  const std::string name(vendor_name);
  if (auto own = nonzero_entry(budgets, name)) return *own;
  if (name == "Anysphere") {
    if (auto cursor = nonzero_entry(budgets, "Cursor")) return *cursor;
  }
  const auto it = budgets.find(std::string(DEFAULT_BUDGET_KEY));
  return it != budgets.end() ? it->get<double>() : DEFAULT_BUDGET_CNY;
}

// Unlike a vendor's, a platform's 0 is returned as it is. The table and the constant serve only
// keys that the mapping lacks.
double platform_budget_in(const Json& budgets, std::string_view platform_key) {
  const auto it = budgets.find(std::string(platform_key));
  if (it != budgets.end()) return it->get<double>();
  for (const auto& platform : PLATFORMS) {
    if (platform.key == platform_key) return platform.default_budget_cny;
  }
  return DEFAULT_BUDGET_CNY;
}

double budget_for_vendor(std::string_view vendor_name) {
  return vendor_budget_in(get_vendor_budgets(), vendor_name);
}

double budget_for_platform(std::string_view platform_key) {
  return platform_budget_in(get_platform_budgets(), platform_key);
}

// Each given mapping replaces its whole row, so a name left out of it goes back to its default; an
// absent mapping leaves its row alone.
void save_budgets(const std::optional<Json>& vendor_budgets,
                  const std::optional<Json>& platform_budgets) {
  if (!vendor_budgets && !platform_budgets) return;
  // Both texts are built before the connection is opened, so a bad value in either throws with
  // nothing written.
  const std::string vendor_text = vendor_budgets ? budget_text(*vendor_budgets, VENDOR_KEY) : "";
  const std::string platform_text =
      platform_budgets ? budget_text(*platform_budgets, PLATFORM_KEY) : "";
  Db db = get_db();
  // One transaction covers both rows, so they are saved together.
  WriteTransaction tx(db);
  if (vendor_budgets) set_kv(db, TABLE, VENDOR_KEY, vendor_text);
  if (platform_budgets) set_kv(db, TABLE, PLATFORM_KEY, platform_text);
  tx.commit();
}

// The figures are those in force, saved entries included, not the bare built-in ones. Each mapping
// is read once and then used for every row of its table.
Json list_budget_defaults() {
  const Json vendor_budgets = get_vendor_budgets();
  const Json platform_budgets = get_platform_budgets();
  Json vendors = Json::object();
  for (const auto& vendor : VENDORS) {
    vendors[std::string(vendor.key)] = vendor_budget_in(vendor_budgets, vendor.key);
  }
  Json platforms = Json::object();
  for (const auto& platform : PLATFORMS) {
    platforms[std::string(platform.key)] = platform_budget_in(platform_budgets, platform.key);
  }
  return Json{{"vendors", std::move(vendors)},
              {"platforms", std::move(platforms)},
              {"formula", BUDGET_FORMULA}};
}

double total_vendor_budget(Db* conn) {
  double total = 0.0;
  const Json budgets = get_vendor_budgets(conn);
  for (const auto& [name, cny] : budgets.items()) {
    // The fallback entry belongs to no vendor and would inflate the sum. With nothing stored the
    // total is 2800.
    if (name != DEFAULT_BUDGET_KEY) total += cny.get<double>();
  }
  return total;
}

BudgetPace budget_pace(double spent_cny, double budget_cny, int days_elapsed, int days_in_month) {
  // Day 0 counts as day 1, which avoids a division by zero.
  const double per_day = spent_cny / std::max(1, days_elapsed);
  BudgetPace pace{per_day * days_in_month, std::nullopt};
  if (per_day > 0 && budget_cny > 0) {
    // The budget is used up during the day on which the running sum reaches it.
    const double day = std::ceil(budget_cny / per_day);
    // Compared as a double before the cast, since a tiny daily rate can give a day too large for
    // an int.
    if (day <= days_in_month) pace.runs_out_day = std::max(1, static_cast<int>(day));
  }
  return pace;
}

}  // namespace abacor
