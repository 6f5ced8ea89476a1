// The money layers of the pyramid: L0 (what the vendors' own APIs report),
// L3 (how much of the usage is priced with a registered price) and L4 (do
// the log estimate, the vendor bills and the account balances agree?).

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "abacor/accuracy/layer_text.h"
#include "abacor/accuracy/layers.h"
#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/cost.h"
#include "abacor/pricing/effective_pricing.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/store/accuracy_rollup.h"
#include "abacor/util/numbers.h"

namespace abacor::accuracy {

namespace {

// These limits shorten the names in the warnings only; the metrics list every entry and the
// warnings count them all.
constexpr std::size_t UNMATCHED_SHOWN = 5;
constexpr std::size_t ESTIMATED_SHOWN = 3;

// The query must return a row, which COUNT(*) does even on an empty table.
std::int64_t count_of(Db& db, const char* sql) { return db.execAndGet(sql).getInt64(); }

// --- L3 ---

struct PricingGroup {
  // Stays nullopt for events without a model; they form a group of their own for each source.
  std::optional<std::string> model;
  std::string source;
  std::int64_t ti = 0;
  std::int64_t t_out = 0;
  // Input whose cache class is neither 1 nor 0 is in neither field, so the two can add up to less
  // than ti.
  std::int64_t input_hit = 0;
  std::int64_t input_miss = 0;
  std::int64_t events = 0;
  // The hit and miss figures are parts of ti and must not be added again.
  std::int64_t tokens() const { return ti + t_out; }
};

// Valid events per (model, source), largest token total first.
std::vector<PricingGroup> pricing_groups(const std::vector<TokenClassRow>& rows) {
  // The source is part of the key, so a model used from two sources gives two groups and later two
  // entries in the L3 lists.
  std::map<std::pair<std::optional<std::string>, std::string>, PricingGroup> groups;
  for (const TokenClassRow& r : rows) {
    if (r.token_class != 1) continue;
    PricingGroup& g = groups[{r.model, r.source}];
    g.model = r.model;
    g.source = r.source;
    g.ti += r.input_tokens;
    g.t_out += r.output_tokens;
    if (r.cache_class == 1) g.input_hit += r.input_tokens;
    if (r.cache_class == 0) g.input_miss += r.input_tokens;
    g.events += r.events;
  }
  std::vector<PricingGroup> out;
  // Moving out of the map is fine because only the values are emptied and the map is not read
  // again.
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  // Groups with equal totals keep the order of the map: by model, those without one first, then by
  // source.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.tokens() > b.tokens(); });
  return out;
}

// --- L4 ---

Json monthly_costs(const std::vector<ValidDay>& days, double l3_cost) {
  struct Month {
    std::int64_t events = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
  };
  // The undatable events form a month of their own, first as the store
  // orders null.
  std::map<std::optional<std::string>, Month> months;
  // The cost is spread over the months by tokens, not priced month by month: with a cost of 200
  // and 1 of 4 million tokens in June, June gets 50.00. A month of costlier models therefore shows
  // no higher rate.
  std::int64_t all_tokens = 0;
  for (const ValidDay& d : days) {
    // The first seven characters are the month, "2026-06-05" giving "2026-06". An empty day maps
    // to nullopt, which sorts before every text.
    Month& m = months[d.day.empty() ? std::nullopt : std::optional(d.day.substr(0, 7))];
    m.events += d.events;
    m.input += d.input_tokens;
    m.output += d.output_tokens;
    all_tokens += d.input_tokens + d.output_tokens;
  }
  Json out = Json::array();
  for (const auto& [month, m] : months) {
    // Without tokens there is nothing to divide by and each month gets a cost of 0. Months are
    // rounded one by one, so their sum can differ from the total by some cents.
    const double share =
        all_tokens > 0 ? static_cast<double>(m.input + m.output) / static_cast<double>(all_tokens)
                       : 0.0;
    out.push_back({{"month", month ? Json(*month) : Json()},
                   {"events", m.events},
                   {"total_input", m.input},
                   {"total_output", m.output},
                   {"estimated_cost_cny", round_half_even(l3_cost * share, 2)}});
  }
  return out;
}

struct Reconciliation {
  // Points to a string literal, so nothing is owned or freed.
  const char* status;
  double pct;  // the percentage the score comes from
};

}  // namespace

std::optional<LayerResult> audit_l0(Db& conn) { return audit_l0(AuditStore(conn)); }

std::optional<LayerResult> audit_l0(const AuditStore& store) {
  Db& db = store.db();
  const std::int64_t active =
      count_of(db, "SELECT COUNT(*) FROM model_connections WHERE is_active = 1");
  // Leaves the layer out altogether instead of scoring it 0, and keeps the division by active
  // below from meeting a zero.
  if (active == 0) return std::nullopt;
  const std::int64_t tested = count_of(
      db,
      "SELECT COUNT(*) FROM model_connections WHERE is_active = 1 AND last_tested_at IS NOT NULL");
  const std::int64_t synced = count_of(
      db,
      "SELECT COUNT(*) FROM model_connections WHERE is_active = 1 AND last_synced_at IS NOT NULL");

  // Each token column has its own IFNULL because in SQL a null plus a number is null, which would
  // drop the known half of a record. The outer IFNULL covers a model whose costs are all null.
  // ORDER BY 3 is the token sum. The records are not filtered by active connections.
  SQLite::Statement per_model(
      db,
      "SELECT model_id, COUNT(*), SUM(IFNULL(input_tokens, 0) + IFNULL(output_tokens, 0)), "
      "IFNULL(SUM(cost_amount), 0.0) FROM api_usage_records GROUP BY model_id "
      "ORDER BY 3 DESC, model_id");
  Json models = Json::array();
  std::set<std::string> model_ids;
  std::int64_t records = 0;
  std::int64_t api_tokens = 0;
  double api_cost = 0.0;
  while (per_model.executeStep()) {
    const std::string id = per_model.getColumn(0).getString();
    const std::int64_t n = per_model.getColumn(1).getInt64();
    const std::int64_t tokens = per_model.getColumn(2).getInt64();
    const double cost = per_model.getColumn(3).getDouble();
    models.push_back({{"model_id", id}, {"records", n}, {"tokens", tokens}, {"cost", cost}});
    // Collected first because the local tokens below can be chosen only once every reported model
    // is known.
    model_ids.insert(id);
    records += n;
    api_tokens += tokens;
    api_cost += cost;
  }
  std::int64_t local_tokens = 0;
  for (const TokenClassRow& r : read_token_class_rollup(db)) {
    // Compares names exactly, without the alias resolution L3 uses, so a local event logged under
    // an alias adds nothing here.
    if (r.model && model_ids.contains(*r.model)) local_tokens += r.input_tokens + r.output_tokens;
  }

  // Only the synced share is scored; untested connections just raise a warning. With 2 of 3 synced
  // the share is 66.7 and the accuracy 82.0, with low confidence.
  const double sync_pct = round_half_even(static_cast<double>(synced) / active * 100.0, 1);
  LayerResult l = scored_layer("L0", "API 直连验证层", score_from_pct(sync_pct));
  const std::string of_active = "/" + std::to_string(active);
  if (synced < active) {
    l.warnings.push_back(std::to_string(active - synced) + of_active + " 个连接尚未同步用量数据");
  }
  if (tested < active) {
    l.warnings.push_back(std::to_string(active - tested) + of_active + " 个连接尚未测试连通性");
  }
  l.metrics =
      Json{{"active_connections", active},   {"tested_connections", tested},
           {"synced_connections", synced},   {"api_records", records},
           {"api_total_tokens", api_tokens}, {"api_total_cost_cny", round_half_even(api_cost, 2)},
           {"api_models", models},           {"local_tokens_for_api_models", local_tokens}};
  l.detail = "活跃连接 " + std::to_string(active) + " 个，已同步 " + std::to_string(synced) +
             " 个，API 记录 " + std::to_string(records) + " 条，覆盖 " + thousands(api_tokens) +
             " tokens";
  return l;
}

LayerResult audit_l3(Db& conn) { return audit_l3(AuditStore(conn)); }

LayerResult audit_l3(const AuditStore& store) {
  Db& db = store.db();
  // Loaded once, so all groups are priced with the same settings.
  const PricingSettings settings = load_pricing_settings(&db);
  Json matched = Json::array();
  Json unmatched = Json::array();
  Json estimated = Json::array();
  std::int64_t matched_tokens = 0;
  std::int64_t unmatched_tokens = 0;
  std::int64_t estimated_tokens = 0;
  double total_cost = 0.0;
  std::int64_t domestic_tokens = 0;
  std::int64_t intl_tokens = 0;
  double domestic_cost = 0.0;
  double intl_cost = 0.0;

  for (const PricingGroup& g : pricing_groups(read_token_class_rollup(db))) {
    const std::int64_t tokens = g.tokens();
    // Handled before pricing: a group without a name adds nothing to the total cost, but its
    // tokens still lower the match rate.
    if (!g.model || g.model->empty()) {
      unmatched_tokens += tokens;
      unmatched.push_back({{"model", nullptr}, {"tokens", tokens}, {"events", g.events}});
      continue;
    }
    const Json row{{"model", *g.model},          {"ti", g.ti},
                   {"t_out", g.t_out},           {"input_hit", g.input_hit},
                   {"input_miss", g.input_miss}, {"events", g.events}};
    const CostBreakdown b = cost_breakdown_from_row(row, settings);
    // Adds the unrounded cost of every named group, also of unmatched and estimated ones, so the
    // total can be well above the sum of the matched costs.
    total_cost += b.cost_cny;
    // A name must first resolve to an id and the id must then have a registry record; failing
    // either step makes the group unmatched.
    const auto id = resolve_model_id(*g.model);
    const PriceSpec* rec = id ? find_registry_record(*id) : nullptr;
    if (!rec) {
      unmatched_tokens += tokens;
      unmatched.push_back({{"model", *g.model},
                           {"tokens", tokens},
                           {"events", g.events},
                           {"cost_cny_estimated", round_half_even(b.cost_cny, 2)}});
    } else if (b.needs_user_config) {
      // The model is registered but its price still needs the user. Such tokens count in the
      // effective rate but not in the match rate that is scored.
      estimated_tokens += tokens;
      estimated.push_back({{"model", *g.model},
                           {"resolved_to", rec->display_name},
                           {"tokens", tokens},
                           {"events", g.events},
                           {"cost_cny", b.cost_cny}});
    } else {
      matched_tokens += tokens;
      // Rounded before it enters the regional sums, so these agree with the listed rows. They can
      // differ from the total, which is rounded once at the end.
      const double cost = round_half_even(b.cost_cny, 2);
      matched.push_back({{"model", *g.model},
                         {"resolved_to", rec->display_name},
                         {"vendor", rec->vendor},
                         {"region", rec->region},
                         {"tokens", tokens},
                         {"events", g.events},
                         {"cost_cny", cost}});
      // A record with any other region stays in the matched list and the match rate but in neither
      // regional sum, so the two regions need not add up to matched_tokens.
      if (rec->region == "domestic") {
        domestic_tokens += tokens;
        domestic_cost += cost;
      } else if (rec->region == "international") {
        intl_tokens += tokens;
        intl_cost += cost;
      }
    }
  }

  // The three groups are disjoint and together cover all tokens of valid events. With 700 matched,
  // 100 estimated and 200 unmatched the match rate is 70.0 and the effective rate 80.0; the score
  // uses the 70.0 and gives 83.6.
  const auto priced = static_cast<double>(matched_tokens + unmatched_tokens + estimated_tokens);
  const Json match_rate = share_pct(static_cast<double>(matched_tokens), priced);
  const Json effective_rate =
      share_pct(static_cast<double>(matched_tokens + estimated_tokens), priced);
  LayerResult l = scored_layer("L3", "模型定价层", score_from_pct(match_rate.get<double>()));
  if (!unmatched.empty()) {
    l.warnings.push_back(std::to_string(unmatched.size()) + " 个模型未注册价格：" +
                         listed_models(unmatched, UNMATCHED_SHOWN));
  }
  if (!estimated.empty()) {
    l.warnings.push_back(std::to_string(estimated.size()) + " 个模型需要用户配置价格：" +
                         listed_models(estimated, ESTIMATED_SHOWN));
  }
  const double cost = round_half_even(total_cost, 2);
  l.metrics = Json{{"total_tokens_priced", matched_tokens + unmatched_tokens + estimated_tokens},
                   {"matched_tokens", matched_tokens},
                   {"unmatched_tokens", unmatched_tokens},
                   {"estimated_tokens", estimated_tokens},
                   {"model_match_rate_pct", match_rate},
                   {"effective_match_rate_pct", effective_rate},
                   {"total_cost_cny", cost},
                   {"matched_models", matched},
                   {"unmatched_models", unmatched},
                   {"estimated_models", estimated},
                   {"domestic_tokens", domestic_tokens},
                   {"intl_tokens", intl_tokens},
                   {"domestic_cost_cny", round_half_even(domestic_cost, 2)},
                   {"intl_cost_cny", round_half_even(intl_cost, 2)},
                   {"domestic_intl_token_ratio",
                    std::to_string(domestic_tokens) + ":" + std::to_string(intl_tokens)}};
  l.detail = "模型匹配率 " + number_text(match_rate) + "%，" + std::to_string(unmatched.size()) +
             " 个模型未注册，估算成本 ¥" + thousands_fixed(cost, 2);
  return l;
}

LayerResult audit_l4(Db& conn, std::optional<double> l3_cost) {
  return audit_l4(AuditStore(conn), l3_cost);
}

LayerResult audit_l4(const AuditStore& store, std::optional<double> l3_cost) {
  Db& db = store.db();
  // Runs on the same store, so the rollups are not checked a second time. A caller that already
  // has the L3 result can pass its cost and save this audit.
  if (!l3_cost) l3_cost = metric_number(audit_l3(store).metrics, "total_cost_cny");
  const Json balances = read_account_balances(db);
  const std::size_t api_accounts = read_api_connection_summaries(db).size();

  const double log_estimate = round_half_even(*l3_cost, 2);
  const double api_billing = round_half_even(read_api_spent_total(db), 2);
  double total_balance = 0.0;
  for (const Json& b : balances) {
    const Json& value = field(b, "balance_cny");
    // Balances that are null or not numbers are skipped, so accounts can exist while the total is
    // still 0.
    if (value.is_number()) total_balance += value.get<double>();
  }
  // Also guards the division below, since it makes total_balance positive.
  const bool both = total_balance > 0 && api_billing > 0;
  // Null unless both the balance and the bills are known.
  const Json remaining = both ? Json(round_half_even(total_balance - api_billing, 2)) : Json();
  // Reads 0 when unknown, unlike remaining, so the tests below must ask remaining whether the
  // figures exist. A balance of 1000 and bills of 920 give 80 left and 92.0 consumed.
  const Json pct_consumed =
      both ? Json(round_half_even(api_billing / total_balance * 100.0, 1)) : Json(0);
  // Null when either side is missing.
  const Json deviation =
      log_estimate > 0 && api_billing > 0
          ? Json(round_half_even(
                std::abs(log_estimate - api_billing) / std::max(log_estimate, api_billing) * 100.0,
                1))
          : Json();

  // Stands when no branch below applies: accounts exist but their balances do not add up to more
  // than 0. That case has no warning.
  Reconciliation rec{"api_only", 78};
  std::optional<std::string> warning;
  // The order of the branches matters, since each relies on the earlier ones having failed. A
  // percentage of 0 here gives the lowest accuracy, 50.
  if (balances.empty() && api_accounts == 0) {
    rec = {"no_baseline", 0};
    warning = "未配置账户余额。推荐在「真实配置」配置 API 直连接口并同步用量，或手动填写充值余额";
  } else if (balances.empty()) {
    rec = {"api_only", 78};
    warning = "已配置 API 连接，请填写各连接的充值余额以启用 99%+ 财务对账";
  } else if (total_balance > 0 && !(api_billing > 0)) {
    // Beyond this branch a positive balance implies a positive bill, so remaining is a number. The
    // 72 gives an accuracy of 84.6.
    rec = {"pending_api", 72};
    warning = "已填写充值余额，请同步 API 官方账单后再计算真实剩余";
  } else if (remaining.is_number() && remaining.get<double>() < 0) {
    // Must precede the 90% test, because a bill above the balance consumes more than 90% as well
    // and would be reported as the milder state.
    rec = {"over_budget", 65};
    warning = "API 账单 ¥" + thousands_fixed(api_billing, 2) + " 超过账户余额 ¥" +
              thousands_fixed(total_balance, 2) + "，可能存在欠费";
  } else if (remaining.is_number() && pct_consumed.get<double>() > 90) {
    // Exactly 90.0 is still ok. The 88 gives an accuracy of 92.2 with medium confidence.
    rec = {"warning", 88};
    warning = "API 账单已消耗 " + number_text(pct_consumed) + "% 余额，建议充值";
  } else if (remaining.is_number()) {
    // The only state that reaches high confidence, with an accuracy of 97.0.
    rec = {"ok", 98};
  }

  // The score follows the status alone; the deviation between the log estimate and the bills is
  // reported but costs no points.
  LayerResult l = scored_layer("L4", "财务对账层", score_from_pct(rec.pct));
  if (warning) l.warnings.push_back(*warning);
  l.detail =
      std::string("对账状态: ") + rec.status + "，日志估算 ¥" + thousands_fixed(log_estimate, 2);
  // The optional parts are added only for figures that exist, so a missing bill or balance is left
  // out and not shown as 0.
  if (api_billing > 0) l.detail += "，API 账单 ¥" + thousands_fixed(api_billing, 2);
  if (total_balance > 0) l.detail += "，充值余额 ¥" + thousands_fixed(total_balance, 2);
  if (remaining.is_number()) l.detail += "，真实剩余 ¥" + thousands_fixed(remaining.get<double>(), 2);
  // The difference is taken relative to the larger side, so it is the same in both directions and
  // stays within 100: 80 against 100 gives 20.0 either way.
  if (deviation.is_number()) l.detail += "，日志 vs API 偏差 " + number_text(deviation) + "%";

  // The log estimate appears under two keys with one value. The remainder also appears twice:
  // balance_remaining_cny is null when unknown, remaining_cny is then 0.0.
  l.metrics = Json{{"log_estimate_cny", log_estimate},
                   {"computed_cost_cny", log_estimate},
                   {"api_billing_cny", api_billing},
                   {"log_vs_api_deviation_pct", deviation},
                   {"total_account_balance_cny", round_half_even(total_balance, 2)},
                   {"balance_remaining_cny", remaining},
                   {"remaining_cny", remaining.is_number() ? remaining : Json(0.0)},
                   {"pct_consumed", pct_consumed},
                   {"reconciliation_status", rec.status},
                   {"account_balances", balances},
                   {"api_accounts", api_accounts},
                   {"monthly_costs", monthly_costs(read_valid_days(db), *l3_cost)},
                   {"usd_to_cny", get_usd_to_cny(db)}};
  return l;
}

}  // namespace abacor::accuracy
