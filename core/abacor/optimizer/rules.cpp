/*
 * Holds the catalogue of compression rules and estimates, without running a tool, what they would
 * save in tokens and CNY. Rows of input tokens come from the output-rule rollup or, for a period,
 * from a direct read; each carries a bit mask of the rules it matches. estimate_batch_savings
 * walks the rules in catalogue order, lets each take its share of what earlier rules left per
 * model, then prices the saving at the model's input price for cache misses. Savings are credited
 * to input because a tool's output is paid for when a later call sends it to the model.
 */
#include "abacor/optimizer/rules.h"

#include <algorithm>

#include "abacor/store/output_rule_time_rollup.h"
#include "abacor/util/numbers.h"

namespace abacor::optimizer {

namespace {

// These words serve text matching, where they are compared without regard to case and as plain
// substrings, so "ls" also hits "false". The estimates below go by the rollup's mask instead.
constexpr std::string_view GIT_WORDS[] = {"git", "diff", "commit", "status", "log"};
constexpr std::string_view TEST_WORDS[] = {"test", "FAIL", "PASS", "assert", "pytest", "jest"};
constexpr std::string_view BUILD_WORDS[] = {"error", "warning", "compiling", "building"};
constexpr std::string_view LISTING_WORDS[] = {"ls", "find", "dir", "tree", "glob"};
constexpr std::string_view ERROR_WORDS[] = {"error", "fail", "exception", "traceback"};

std::vector<RuleMatchSql> build_rule_match_sql() {
  std::vector<RuleMatchSql> out;
  for (const auto& c : OUTPUT_RULE_CONDITIONS) {
    // The optional is dereferenced unchecked, so rule_condition_sql must know each id listed in
    // OUTPUT_RULE_CONDITIONS.
    out.push_back({c.rule_id, *rule_condition_sql(c.rule_id)});
  }
  return out;
}

// The bit of `rule_id` in the rollup's mask, or nullopt.
std::optional<std::uint32_t> mask_bit(std::string_view rule_id) {
  // A rule's position in the table is its bit number: index 0 gives 1, index 3 gives 8. A mask
  // built under another order of the table would be read as different rules.
  for (std::size_t i = 0; i < OUTPUT_RULE_CONDITIONS.size(); ++i) {
    if (OUTPUT_RULE_CONDITIONS[i].rule_id == rule_id) return 1u << i;
  }
  return std::nullopt;
}

std::optional<std::string_view> unmeasurable_note(std::string_view rule_id) {
  for (const auto& u : RULE_UNMEASURABLE) {
    if (u.rule_id == rule_id) return u.note;
  }
  return std::nullopt;
}

// Whether the model's prices split input into cache hits and misses; looked
// up once per model.
class CacheTiers {
 public:
  explicit CacheTiers(const PricingSettings& settings) : settings_(settings) {}
  bool operator()(const std::optional<std::string>& model) {
    // One try_emplace serves as both lookup and insert; `fresh` tells whether the price still has
    // to be resolved. A null model is a key of its own.
    auto [it, fresh] = tiered_.try_emplace(model, false);
    if (fresh) {
      const auto pricing = resolve_effective_pricing(
          model ? std::optional<std::string_view>(*model) : std::nullopt, settings_);
      // A model without a configured price counts as having no tiers, so its whole input stays
      // reachable.
      it->second = pricing && pricing->configured && pricing->has_cache_tiers;
    }
    return it->second;
  }

 private:
  // Held by reference: the settings must outlive this object, so callers declare them first.
  const PricingSettings& settings_;
  std::map<std::optional<std::string>, bool> tiered_;
};

// The input of a row that a shorter tool output would have made cheaper:
// all of it, or for a model with cache tiers only the input of calls that
// missed the cache (a call read from the cache had its tool output billed
// at the miss price by an earlier call already).
std::int64_t reachable_input(const OutputRuleRow& r, CacheTiers& tiers) {
  // With 5000 input tokens and cache_class 1, a tiered model yields 0 and a model without tiers
  // yields 5000.
  return tiers(r.model) && r.cache_class == 1 ? 0 : r.input_tokens;
}

// A row matching several rules counts in full for each of them; estimate_batch_savings removes
// that overlap with its `remaining` map. A rule without a bit in the mask yields an empty map.
ModelTokens matched_by_model(const std::vector<OutputRuleRow>& rows, std::string_view rule_id,
                             CacheTiers& tiers) {
  ModelTokens out;
  const auto bit = mask_bit(rule_id);
  if (!bit) return out;
  for (const auto& r : rows) {
    if (r.mask & *bit) out[r.model] += reachable_input(r, tiers);
  }
  return out;
}

std::vector<OutputRuleRow> current_rows(Db& conn) {
  ensure_output_rule_rollup(conn);
  return read_output_rule_rollup(conn);
}

}  // namespace

// The order decides results: earlier rules draw first on the shared tokens in
// estimate_batch_savings, and matching_rule_ids reports in this order. The number in each entry is
// the fraction saved, so 0.8 means 80%.
const std::array<Rule, 7> RULES = {{
    {"git_output_compress", "Git 命令输出压缩", "git status/log/diff/show 输出自动精简", "git_",
     "compress", 0.8, GIT_WORDS},
    {"test_output_filter", "测试输出过滤", "仅保留失败用例详情，通过用例仅计数", "test_", "filter",
     0.95, TEST_WORDS},
    {"build_log_compress", "构建日志过滤", "构建输出仅保留错误和警告", "build_", "compress", 0.87,
     BUILD_WORDS},
    {"large_output_truncate", "大输出自动摘要", "输出超过 3000 token 时自动摘要至 800 token 以内",
     "tool_output_gt_3000", "compress", 0.65, {}},
    {"file_listing_compact", "文件列表压缩", "ls/find/dir 输出使用紧凑树形格式", "file_listing",
     "compress", 0.7, LISTING_WORDS},
    {"dedup_output", "重复输出去重", "同一会话内连续相同输出去重，仅保留首次", "duplicate_content",
     "compress", 0.5, {}},
    {"error_only", "仅保留错误信息", "非交互式命令仅显示 stderr，忽略 stdout 成功信息", "error_only",
     "filter", 0.9, ERROR_WORDS},
}};

const std::vector<RuleMatchSql> RULE_MATCH_SQL = build_rule_match_sql();

const std::array<UnmeasurableRule, 1> RULE_UNMEASURABLE = {{
    {"dedup_output", "日志未保留可比对的内容哈希，暂不纳入估算"},
}};

// The pointer refers to the static catalogue, so the caller must not free it; an unknown id gives
// null.
const Rule* find_rule(std::string_view id) {
  for (const Rule& r : RULES) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

Json BatchOptimizationResult::to_json() const {
  Json rules = Json::array();
  for (const auto& r : by_rule) {
    rules.push_back(Json{{"rule_id", r.rule_id},
                         {"rule_name", r.rule_name},
                         {"applicable_tokens", r.applicable_tokens},
                         {"estimated_savings", r.estimated_savings},
                         {"savings_pct", r.savings_pct},
                         {"savings_cny", r.savings_cny},
                         {"note", r.note ? Json(*r.note) : Json()}});
  }
  Json tools = Json::array();
  for (const auto& t : by_tool) {
    tools.push_back(
        Json{{"source", t.source}, {"before", t.before}, {"after", t.after}, {"savings", t.savings}});
  }
  return Json{{"total_before", total_before}, {"total_after", total_after},
              {"savings_pct", savings_pct},   {"savings_cny", savings_cny},
              {"by_rule", rules},             {"by_tool", tools}};
}

namespace {

// One of the model's effective prices in CNY per million tokens: 0.0 when it
// has no configured price.
double price_cny(std::optional<std::string_view> model, const PricingSettings& settings,
                 double EffectivePricing::*price) {
  const auto pricing = resolve_effective_pricing(model, settings);
  if (!pricing || !pricing->configured) return 0.0;
  // The member pointer lets input and output prices share this conversion. With a rate of 7.0, a
  // price of 2.5 USD becomes 17.5; a price in a currency other than USD is used as it stands.
  return pricing->currency == "USD" ? (*pricing).*price * settings.usd_to_cny : (*pricing).*price;
}

}  // namespace

double model_output_price_cny(std::optional<std::string_view> model,
                              const PricingSettings& settings) {
  return price_cny(model, settings, &EffectivePricing::output_per_m);
}

// Loads the settings at every call; loops should load them once and use the overload that takes
// them.
double model_output_price_cny(std::optional<std::string_view> model) {
  return model_output_price_cny(model, load_pricing_settings());
}

double model_input_price_cny(std::optional<std::string_view> model,
                             const PricingSettings& settings) {
  return price_cny(model, settings, &EffectivePricing::input_cache_miss_per_m);
}

// Gives the rule's matches before any overlap is removed, so sums over several rules can exceed
// the real input.
ModelTokens rule_matched_by_model(Db& conn, std::string_view rule_id) {
  const PricingSettings settings = load_pricing_settings(&conn);
  CacheTiers tiers(settings);
  return matched_by_model(current_rows(conn), rule_id, tiers);
}

BatchOptimizationResult estimate_batch_savings(Db& conn) {
  const std::vector<OutputRuleRow> rows = current_rows(conn);
  // Prices are read once for the whole estimate: the same figures as asking
  // the store per model and rule, without a round trip each.
  return estimate_batch_savings(rows, load_pricing_settings(&conn));
}

// A null period means the whole rollup. With a period, rows are read between its UTC bounds and
// the rollup is not consulted through current_rows.
BatchOptimizationResult estimate_batch_savings(Db& conn, const Period* period) {
  if (!period) return estimate_batch_savings(conn);
  return estimate_batch_savings(read_output_rule_rows_between(conn, period->from_utc, period->to_utc),
                                load_pricing_settings(&conn));
}

BatchOptimizationResult estimate_batch_savings(const std::vector<OutputRuleRow>& rows,
                                               const PricingSettings& settings) {

  // The rules shorten tool output, which reaches the model as part of the
  // next call's input: per model (null first, then by name as the store
  // sorts), the reachable input the rules have not taken yet.
  CacheTiers tiers(settings);
  ModelTokens remaining;
  std::map<std::string, std::int64_t> by_source;
  BatchOptimizationResult result;
  // The totals take the full input, cached calls included, while `remaining` takes the reachable
  // part. Percentages therefore relate to everything sent, though cached input of tiered models
  // cannot be saved.
  for (const auto& r : rows) {
    remaining[r.model] += reachable_input(r, tiers);
    by_source[r.source] += r.input_tokens;
    result.total_before += r.input_tokens;
  }
  ModelTokens saved_by_model;
  for (const Rule& rule : RULES) {
    RuleEstimate row{std::string(rule.id), std::string(rule.name), 0, 0, rule.savings_pct, 0.0,
                     std::nullopt};
    double money = 0.0;
    for (const auto& [model, matched] : matched_by_model(rows, rule.id, tiers)) {
      const auto left = remaining.find(model);
      // Capping at what is left prevents double counting. If 10000 tokens match both
      // git_output_compress and error_only and no other rule, the first saves 8000 and leaves
      // 2000; the second then applies to 2000, not 10000, and saves 1800.
      const std::int64_t applicable =
          std::min(matched, left == remaining.end() ? std::int64_t{0} : left->second);
      if (applicable <= 0) continue;
      const auto saving =
          static_cast<std::int64_t>(static_cast<double>(applicable) * rule.savings_pct);
      // Just the saving is deducted, so the part a rule leaves over can still be shortened by
      // later ones. `left` is valid here: a missing model gave 0 above and was skipped.
      left->second -= saving;
      row.applicable_tokens += applicable;
      row.estimated_savings += saving;
      money += static_cast<double>(saving) / 1'000'000.0 *
               model_input_price_cny(model ? std::optional<std::string_view>(*model) : std::nullopt,
                                      settings);
      saved_by_model[model] += saving;
    }
    row.savings_cny = round_half_even(money, 4);
    if (const auto note = unmeasurable_note(rule.id)) row.note = std::string(*note);
    result.by_rule.push_back(std::move(row));
  }
  std::int64_t saved = 0;
  for (const auto& [model, tokens] : saved_by_model) saved += tokens;
  result.total_after = result.total_before - saved;

  // The floor of 1 avoids dividing by zero when the rows hold no input tokens.
  const double denominator = static_cast<double>(std::max<std::int64_t>(result.total_before, 1));
  for (const auto& [source, output] : by_source) {
    const double share = static_cast<double>(output) / denominator;
    // The saving is spread by each source's share of input, not by which rules its rows matched.
    // Truncation can lose a few tokens: 100 saved over three equal sources gives 33 each, 99 in
    // sum. `output` holds the input tokens summed in by_source.
    const auto saving = static_cast<std::int64_t>(static_cast<double>(saved) * share);
    result.by_tool.push_back({source, output, std::max<std::int64_t>(output - saving, 0), saving});
  }
  // Priced again from the token sums per model instead of adding the rounded savings_cny of the
  // rules, so the rounding errors of those rows do not pile up.
  double money = 0.0;
  for (const auto& [model, tokens] : saved_by_model) {
    money += static_cast<double>(tokens) / 1'000'000.0 *
             model_input_price_cny(model ? std::optional<std::string_view>(*model) : std::nullopt,
                                    settings);
  }
  result.savings_cny = round_half_even(money, 4);
  // On a scale of 100, unlike the fraction in by_rule: 9800 saved of 10000 gives 98.0.
  result.savings_pct =
      result.total_before > 0
          ? round_half_even(static_cast<double>(saved) / static_cast<double>(result.total_before) *
                                100.0,
                            1)
          : 0.0;
  return result;
}

// Judges each rule alone against the full output, so the entries are alternatives and their
// savings must not be added up: for 1000 tokens, git_output_compress leaves 200 and dedup_output
// leaves 500.
std::vector<OptimizationResult> optimize_output(std::int64_t output_tokens, std::string_view,
                                                std::string_view) {
  std::vector<OptimizationResult> out;
  for (const Rule& rule : RULES) {
    if (rule.id == "large_output_truncate" && output_tokens <= LARGE_OUTPUT_TOKENS) continue;
    // The limit itself is excluded: 500 tokens skip this rule, 501 include it.
    if (rule.id == "dedup_output" && output_tokens <= 500) continue;
    const auto saving =
        static_cast<std::int64_t>(static_cast<double>(output_tokens) * rule.savings_pct);
    out.push_back({std::string(rule.name), std::string(rule.id), output_tokens,
                   output_tokens - saving, rule.savings_pct, true});
  }
  return out;
}

}  // namespace abacor::optimizer
