#pragma once
// The output-compression rules and the store-wide estimate of what they
// could save. The rules shorten the output of tools (git, tests, builds,
// listings), and a tool's output reaches the model as input of its calls:
// so the estimate is taken from input tokens, priced at the input price.
// It is measured, not extrapolated: a rule reaches the input of the events
// whose stored raw content meets its condition (for a model with cache
// tiers only that of calls that missed the cache, at the miss price), and
// each rule only takes from what the earlier rules left of a model's
// reachable input, so overlapping rules never save more than it holds.
//
// The conditions are evaluated once per event as it is written and kept
// summed in the output rule rollup (store/output_rule_rollup.h); the
// estimate reads those sums, which give exactly what the plain queries
// RULE_MATCH_SQL describe would give.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/pricing/effective_pricing.h"
#include "abacor/store/connection.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::optimizer {

struct Rule {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view pattern;  // a label of what the rule targets; nothing matches on it
  std::string_view action;   // "compress" or "filter"
  double savings_pct = 0.0;  // fraction of an applicable output removed (0..1)
  std::span<const std::string_view> trigger_keywords;  // for in-text matching; may be empty
};

// The catalogue, in the order the estimate applies the rules.
extern const std::array<Rule, 7> RULES;

// The rule of `id`, or nullptr.
const Rule* find_rule(std::string_view id);

// Each measurable rule's condition on an event, as SQL over `events`, in
// catalogue order; a rule missing here has no condition.
struct RuleMatchSql {
  std::string_view rule_id;
  std::string condition;
};
extern const std::vector<RuleMatchSql> RULE_MATCH_SQL;

// Rules without a condition, with the note shown beside their estimate.
struct UnmeasurableRule {
  std::string_view rule_id;
  std::string_view note;
};
extern const std::array<UnmeasurableRule, 1> RULE_UNMEASURABLE;

// One rule on one output size.
struct OptimizationResult {
  std::string rule_name;
  std::string rule_id;
  std::int64_t before_tokens = 0;
  std::int64_t after_tokens = 0;
  double savings_pct = 0.0;  // the rule's fraction
  bool applied = true;
  bool operator==(const OptimizationResult&) const = default;
};

struct RuleEstimate {
  std::string rule_id;
  std::string rule_name;
  std::int64_t applicable_tokens = 0;
  std::int64_t estimated_savings = 0;
  double savings_pct = 0.0;  // the rule's fraction
  double savings_cny = 0.0;  // 4 decimals
  std::optional<std::string> note;
  bool operator==(const RuleEstimate&) const = default;
};

struct ToolEstimate {  // the source's input, the saving spread by its share
  std::string source;
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t savings = 0;
  bool operator==(const ToolEstimate&) const = default;
};

struct BatchOptimizationResult {
  std::int64_t total_before = 0;  // input tokens of all events
  std::int64_t total_after = 0;   // total_before less the tokens saved
  double savings_pct = 0.0;  // of total_before, percent, 1 decimal
  double savings_cny = 0.0;  // 4 decimals
  std::vector<RuleEstimate> by_rule;  // one per catalogue rule, in order
  std::vector<ToolEstimate> by_tool;  // one per event source, by source
  bool operator==(const BatchOptimizationResult&) const = default;

  // The keys above, in this order.
  Json to_json() const;
};

// The rules' estimate over every event of the store (real and demo). Runs on
// `conn`; reads only, apart from bringing the output rule rollup up to date.
BatchOptimizationResult estimate_batch_savings(Db& conn);

// The same estimate over the events inside `period` only (all events when
// it is null): what the estimate gives over a store holding only those
// events, exact to the UTC hour (store/output_rule_time_rollup.h). Reads
// only, apart from bringing the rollups it reads up to date.
BatchOptimizationResult estimate_batch_savings(Db& conn, const Period* period);

// The same estimate from rows of the output rule rollup already read and
// the pricing settings already loaded (for callers that need both).
BatchOptimizationResult estimate_batch_savings(const std::vector<OutputRuleRow>& rows,
                                               const PricingSettings& settings);

// Model (nullopt for null) -> the reachable input tokens of the events
// meeting the rule's condition (all their input, or for a model with cache
// tiers that of cache misses); empty for a rule without a condition.
using ModelTokens = std::map<std::optional<std::string>, std::int64_t>;
ModelTokens rule_matched_by_model(Db& conn, std::string_view rule_id);

// The model's effective output price in CNY per million tokens: 0.0 when the
// model has no configured price; USD prices at the settings' rate.
double model_output_price_cny(std::optional<std::string_view> model,
                              const PricingSettings& settings);
double model_output_price_cny(std::optional<std::string_view> model);
// The same for the input price (the cache-miss price where the model has
// cache tiers).
double model_input_price_cny(std::optional<std::string_view> model,
                             const PricingSettings& settings);

// The rules on one output size, one result per applicable rule in catalogue
// order. `tool_name` and `event_type` do not change the result.
std::vector<OptimizationResult> optimize_output(std::int64_t output_tokens,
                                                std::string_view tool_name = {},
                                                std::string_view event_type = {});

}  // namespace abacor::optimizer
