/*
 * Builds the JSON answers about shrinking tool output: what the rules could save, what a measuring
 * run did save, and what that measurement means for the whole store. The estimate goes straight
 * from the optimizer into JSON, and the measuring run borrows its per-rule and per-tool breakdown.
 * The comparison runs neither: it reads the rows in the optimizations table, turns them into one
 * ratio and applies it to the output totals. Results are copied out of an inner scope, so the
 * store connection is closed before the answer is put together.
 */
#include "abacor/views/optimize_view.h"

#include <map>
#include <string>
#include <vector>

#include "abacor/catalogue/vendors.h"
#include "abacor/optimizer/executor.h"
#include "abacor/optimizer/rules.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/store/output_rule_time_rollup.h"
#include "abacor/util/numbers.h"

namespace abacor::views {

namespace {

// Fallback message for a run that processed no events and gave no hint of its own.
constexpr const char* NO_LARGE_OUTPUT = "无足够大输出事件，未执行压缩";

}  // namespace

Json optimize_rules() {
  Json rules = Json::array();
  for (const auto& r : optimizer::RULES) {
    // The fraction becomes a whole percentage by truncation, not rounding: 0.8 gives "80%" and
    // 0.125 gives "12%".
    rules.push_back(Json{
        {"id", std::string(r.id)},
        {"name", std::string(r.name)},
        {"description", std::string(r.description)},
        {"action", std::string(r.action)},
        {"savings_pct", std::to_string(static_cast<int>(r.savings_pct * 100.0)) + "%"}});
  }
  return Json{{"total_rules", optimizer::RULES.size()}, {"rules", rules}};
}

Json run_analysis(const std::optional<Period>& period) {
  optimizer::BatchOptimizationResult r;
  {
    Db db = get_db();
    // A null pointer stands for all events, so an absent period must not be dereferenced here.
    r = optimizer::estimate_batch_savings(db, period ? &*period : nullptr);
  }
  Json j = r.to_json();
  return Json{{"status", "ok"},
              {"total_before", r.total_before},
              {"total_after", r.total_after},
              {"savings_pct", r.savings_pct},
              {"savings_cny", r.savings_cny},
              {"savings_tokens", r.total_before - r.total_after},
              {"by_rule", j["by_rule"]},
              {"by_tool", j["by_tool"]}};
}

Json apply_optimization_internal() {
  Json run;
  {
    Db db = get_db();
    // The measuring run comes first and its connection closes with this scope; run_analysis then
    // opens its own.
    run = optimizer::apply_real_optimizations(db, optimizer::TOP_N_EVENTS);
  }
  // Needed by both outcomes: a skipped run returns this object with some fields overwritten, an
  // applied run takes only by_rule and by_tool from it.
  Json analysis = run_analysis();
  if (run["events_processed"].get<std::int64_t>() == 0) {
    analysis["status"] = "skipped";
    analysis["mode"] = run["mode"];
    analysis["message"] = run.contains("hint") ? run["hint"] : Json(NO_LARGE_OUTPUT);
    // Nothing was measured, so the savings are zeroed. The totals and breakdowns left in the
    // object are still those of the estimate.
    analysis["savings_tokens"] = 0;
    analysis["savings_pct"] = 0.0;
    analysis["savings_cny"] = 0.0;
    return analysis;
  }
  const std::int64_t saved = run["savings_tokens"].get<std::int64_t>();
  const std::string message = "RTK 已处理 " + std::to_string(run["events_processed"].get<std::int64_t>()) +
                              " 条事件，真实节省 " + thousands(saved) + " tokens (" +
                              float_text(run["savings_pct"].get<double>()) + "%)";
  // Totals and savings describe the measured sample, while by_rule and by_tool come from the
  // estimate over all events, so the two need not add up.
  return Json{{"status", "applied"},
              {"mode", run["mode"]},
              {"message", message},
              {"total_before", run["total_before"]},
              {"total_after", run["total_after"]},
              {"savings_pct", run["savings_pct"]},
              {"savings_tokens", saved},
              {"savings_cny", estimate_savings_cny(static_cast<double>(saved))},
              {"by_rule", analysis["by_rule"]},
              {"by_tool", analysis["by_tool"]},
              {"real_applied", run["applied"]}};
}

Json get_comparison(const std::optional<Period>& period) {
  std::int64_t total_output = 0;
  std::map<std::string, std::int64_t> by_source;
  std::map<std::string, double> by_model;  // output of named models, for a period's price
  std::int64_t sample_before = 0, sample_after = 0, measurements = 0;
  {
    Db db = get_db();
    std::vector<OutputRuleRow> rows;
    if (period) {
      rows = read_output_rule_rows_between(db, period->from_utc, period->to_utc);
    } else {
      // The rollup has to be brought up to date before it is read; the period branch does without
      // this step because it asks for rows between two instants.
      ensure_output_rule_rollup(db);
      rows = read_output_rule_rollup(db);
    }
    for (const auto& r : rows) {
      total_output += r.output_tokens;
      by_source[r.source] += r.output_tokens;
      // Rows without a model still count in the total and under their source; they are only left
      // out of the weights used for pricing.
      if (r.model) by_model[*r.model] += static_cast<double>(r.output_tokens);
    }
    // An aggregate without GROUP BY yields exactly one row even on an empty table, so the step
    // needs no check. SUM would be NULL there, which IFNULL turns into 0.
    SQLite::Statement q(db,
                        "SELECT IFNULL(SUM(before_tokens), 0), IFNULL(SUM(after_tokens), 0), "
                        "COUNT(*) FROM optimizations");
    q.executeStep();
    sample_before = q.getColumn(0).getInt64();
    sample_after = q.getColumn(1).getInt64();
    measurements = q.getColumn(2).getInt64();
  }
  // Requiring a positive before-total guards the division below. Without a usable sample the ratio
  // stays 1.0, so before equals after and the savings are 0.
  const bool applied = measurements > 0 && sample_before > 0;
  const double ratio =
      applied ? static_cast<double>(sample_after) / static_cast<double>(sample_before) : 1.0;
  auto scaled = [ratio](std::int64_t tokens) {
    return static_cast<std::int64_t>(static_cast<double>(tokens) * ratio);
  };
  Json before_tools = Json::array(), after_tools = Json::array();
  for (const auto& [source, output] : by_source) {
    before_tools.push_back(Json{{"source", source}, {"output", output}});
    // Each source is truncated on its own, so the sources may sum to less than the scaled total:
    // two sources of 3 tokens at ratio 0.5 give 1 + 1, while the total of 6 gives 3.
    after_tools.push_back(Json{{"source", source}, {"output", scaled(output)}});
  }
  // A period's saved output is valued at the price of the models of its own
  // output; all time, at that of every stored event.
  const auto value_of = [&](std::int64_t tokens) {
    const auto saved_tokens = static_cast<double>(tokens);
    return period ? estimate_savings_cny_among(saved_tokens, {by_model.begin(), by_model.end()})
                  : estimate_savings_cny(saved_tokens);
  };
  const std::int64_t after_total = scaled(total_output);
  const std::int64_t saved = total_output - after_total;
  // For a sample of 1000 tokens reduced to 250 the ratio is 0.25 and the text quotes a compression
  // of 75 percent.
  const std::string basis =
      applied ? "按 " + std::to_string(measurements) + " 条实测样本的压缩比 " +
                    float_text(round_half_even((1.0 - ratio) * 100.0, 1)) + "% 外推全量输出"
              : "尚未应用优化，展示真实总量";
  // rules_applied carries the number of rows in optimizations, not a number of distinct rules. The
  // savings percentage is worked out from the truncated token counts, so on small totals it can
  // differ slightly from the one quoted in basis; with no output at all it is 0.
  return Json{
      {"rtk_applied", applied},
      {"rules_applied", measurements},
      {"sample_before_tokens", sample_before},
      {"sample_after_tokens", sample_after},
      {"applied_ratio", round_half_even(ratio, 4)},
      {"basis", basis},
      {"before", Json{{"total_output", total_output}, {"by_tool", before_tools}}},
      {"after", Json{{"total_output", after_total}, {"by_tool", after_tools}}},
      {"savings",
       Json{{"tokens", saved},
            {"pct", total_output > 0 ? round_half_even(static_cast<double>(saved) /
                                                           static_cast<double>(total_output) *
                                                           100.0,
                                                       1)
                                     : 0.0},
            {"cny", value_of(saved)}}},
  };
}

}  // namespace abacor::views
