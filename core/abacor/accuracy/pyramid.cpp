/*
 * Runs the layer audits on one store, compares neighbouring layers, turns the findings into a
 * score and advice, and records the outcome. run_full_audit drives it: the audits feed
 * compute_cross_layer, whose JSON feeds generate_recommendations, and save_audit_records then
 * stores the numbers that audit_history reads back. pyramid_summary goes through the same run, so
 * it writes to the store as well. The cross-layer keys and status words link these steps and must
 * stay the same in all of them.
 */
#include "abacor/accuracy/pyramid.h"

#include <algorithm>
#include <cmath>

#include "abacor/accuracy/layer_text.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"

namespace abacor::accuracy {

namespace {

constexpr double DEVIATION_WARNING = 15;
constexpr double RATE_GOOD = 90;
constexpr double L1_COVERAGE_RECOMMENDATION = 90;
constexpr double CONVERSION_RECOMMENDATION = 85;
constexpr std::size_t UNMATCHED_NAMED = 3;

const char* good_from(double rate) { return rate >= RATE_GOOD ? "good" : "warning"; }

std::string money_text(double v) { return "¥" + thousands_fixed(v, 2); }

// JSON text for the store's detail column: compact, non-ASCII escaped.
std::string ascii_json(const Json& v) {
  // The replace handler substitutes invalid UTF-8, where the default would throw and end the save.
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool is_plain_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// A reconciliation entry's stored value: its rate, else its deviation, else
// 0; a zero or null falls through to the next.
double cross_value(const Json& entry) {
  // The rate comes first, so an entry holding both would store its rate. An L3_to_L4 entry has
  // only a deviation: 12.5 is stored as 12.5, and a null one as 0.
  for (const char* key : {"rate_pct", "deviation_pct"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_number() && it->get<double>() != 0) return it->get<double>();
  }
  return 0.0;
}

Json layer_summary(const LayerResult& l) {
  Json metrics = Json::object();
  for (const auto& [key, value] : l.metrics.items()) {
    if (is_plain_number(value) || value.is_string()) metrics[key] = value;
  }
  return Json{{"layer", l.layer},           {"label", l.label},   {"accuracy_pct", l.accuracy_pct},
              {"confidence", l.confidence}, {"detail", l.detail}, {"warnings", l.warnings},
              {"metrics_summary", metrics}};
}

// The cutoff date of the history, or nullopt when the store cannot reach it
// (a span of days beyond its calendar): then every run or none qualifies.
std::optional<std::string> history_cutoff(Db& conn, std::int64_t days) {
  // 30 days becomes the modifier "-30 days", and a negative count moves the date into the future.
  // SQLite answers NULL for a result outside its range.
  SQLite::Statement q(conn, "SELECT date(?1, ?2)");
  q.bind(1, utc_today());
  q.bind(2, std::to_string(-days) + " days");
  q.executeStep();
  if (q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

}  // namespace

// Entries exist only where there is something to compare: L0_to_L1 needs an L0 result with tokens
// on both sides, and L4_balance a positive balance and a numeric remainder. L1_to_L2, L2_to_L3 and
// L3_to_L4 are always written, though L3_to_L4 may carry a null deviation.
Json compute_cross_layer(const LayerResult& l1, const LayerResult& l2, const LayerResult& l3,
                         const LayerResult& l4, const LayerResult* l0) {
  Json cross = Json::object();
  if (l0) {
    const std::int64_t api = metric_count(l0->metrics, "api_total_tokens");
    const std::int64_t local = metric_count(l0->metrics, "local_tokens_for_api_models");
    if (api > 0 && local > 0) {
      // Both figures divide by the larger count, so neither passes 100 and the order of the sides
      // does not matter. With 1,000 API and 900 local tokens, the deviation is 10.0, the rate 90.0
      // and the status good.
      const auto larger = static_cast<double>(std::max(api, local));
      const double deviation =
          round_half_even(std::abs(static_cast<double>(api - local)) / larger * 100.0, 1);
      const double rate =
          round_half_even(static_cast<double>(std::min(api, local)) / larger * 100.0, 1);
      cross["L0_to_L1"] =
          Json{{"label", "API → 本地日志"},
               {"rate_pct", rate},
               {"detail", "API 记录 " + thousands(api) + " tokens vs 本地日志 " + thousands(local) +
                              " tokens（偏差 " + float_text(deviation) + "%）"},
               {"api_tokens", api},
               {"local_tokens", local},
               {"status", deviation < DEVIATION_WARNING ? "good" : "warning"}};
    }
  }

  const std::int64_t total_events = metric_count(l1.metrics, "total_events");
  const std::int64_t valid = metric_count(l2.metrics, "valid_events");
  const Json l1_to_l2 = share_pct(static_cast<double>(valid), static_cast<double>(total_events));
  cross["L1_to_L2"] = Json{{"label", "事件 → Usage"},
                           {"rate_pct", l1_to_l2},
                           {"detail", std::to_string(valid) + "/" + std::to_string(total_events) +
                                          " 条事件含有效 token（" + number_text(l1_to_l2) + "%）"},
                           {"lost_events", total_events - valid},
                           {"status", good_from(l1_to_l2.get<double>())}};

  const std::int64_t total_tokens = metric_count(l2.metrics, "total_tokens");
  const std::int64_t matched = metric_count(l3.metrics, "matched_tokens");
  const std::int64_t estimated = metric_count(l3.metrics, "estimated_tokens");
  const Json l2_to_l3 = share_pct(static_cast<double>(matched), static_cast<double>(total_tokens));
  // The status rests on exact matches alone. Of 1,000 tokens with 850 matched and 100 estimated,
  // rate_pct is 85, effective_rate_pct 95 and the status warning.
  cross["L2_to_L3"] =
      Json{{"label", "Usage → 定价"},
           {"rate_pct", l2_to_l3},
           {"effective_rate_pct",
            share_pct(static_cast<double>(matched + estimated), static_cast<double>(total_tokens))},
           {"detail", thousands(matched) + "/" + thousands(total_tokens) +
                          " tokens 精确匹配价格（" + number_text(l2_to_l3) + "%）"},
           {"unmatched_tokens", metric_count(l3.metrics, "unmatched_tokens")},
           {"estimated_tokens", estimated},
           {"status", good_from(l2_to_l3.get<double>())}};

  const double l3_cost = metric_number(l3.metrics, "total_cost_cny");
  const double api_billing = metric_number(l4.metrics, "api_billing_cny");
  const Json& deviation = field(l4.metrics, "log_vs_api_deviation_pct");
  // A deviation needs a bill, a log estimate and a numeric result from L4. A bill without them
  // still counts as good, with a null deviation; without a bill the status is no_baseline.
  if (api_billing > 0 && l3_cost > 0 && deviation.is_number()) {
    cross["L3_to_L4"] =
        Json{{"label", "日志估算 → API 账单"},
             {"deviation_pct", deviation},
             {"detail", "日志估算 " + money_text(l3_cost) + " vs API 账单 " +
                            money_text(api_billing) + "（偏差 " + number_text(deviation) + "%）"},
             {"log_estimate_cny", l3_cost},
             {"api_billing_cny", api_billing},
             {"status", deviation.get<double>() < DEVIATION_WARNING ? "good" : "warning"}};
  } else if (api_billing > 0) {
    cross["L3_to_L4"] = Json{
        {"label", "日志估算 → API 账单"},
        {"deviation_pct", nullptr},
        {"detail", "API 账单 " + money_text(api_billing) + "，日志估算 " + money_text(l3_cost)},
        {"status", "good"}};
  } else {
    cross["L3_to_L4"] =
        Json{{"label", "日志估算 → API 账单"},
             {"deviation_pct", nullptr},
             {"detail", "日志估算 " + money_text(l3_cost) + "；未同步 API 官方账单"},
             {"status", "no_baseline"}};
  }

  const double balance = metric_number(l4.metrics, "total_account_balance_cny");
  const Json& remaining = field(l4.metrics, "balance_remaining_cny");
  if (balance > 0 && remaining.is_number()) {
    // deviation_pct carries L4's pct_consumed here, not a difference between two figures, and it
    // is the number cross_value picks up. A remainder of exactly 0 is still good.
    cross["L4_balance"] = Json{
        {"label", "API 账单 → 充值余额"},
        {"deviation_pct", field(l4.metrics, "pct_consumed")},
        {"detail", "API 账单 " + money_text(api_billing) + "，充值余额 " + money_text(balance) +
                       "，真实剩余 " + money_text(remaining.get<double>())},
        {"status", remaining.get<double>() >= 0 ? "good" : "warning"}};
  }
  return cross;
}

// cross must come from compute_cross_layer on the same results. Advice is added from L0 upward and
// ends with the overall note, and the output keeps this order.
std::vector<std::string> generate_recommendations(const LayerResult& l1, const LayerResult& l2,
                                                  const LayerResult& l3, const LayerResult& l4,
                                                  const Json& cross, const LayerResult* l0) {
  std::vector<std::string> recs;
  if (l0) {
    const std::int64_t active = metric_count(l0->metrics, "active_connections");
    const std::int64_t synced = metric_count(l0->metrics, "synced_connections");
    if (synced < active) {
      recs.push_back("L0: " + std::to_string(active - synced) + "/" + std::to_string(active) +
                     " 个 API 连接尚未同步用量，建议在「真实配置」页点击同步");
    }
    const auto it = cross.find("L0_to_L1");
    if (it != cross.end() && field(*it, "status") == "warning") {
      recs.push_back("L0→L1: API 数据与本地日志偏差较大（" + number_text(field(*it, "rate_pct")) +
                     "%），建议检查日志解析是否完整");
    }
  }
  const Json& coverage = field(l1.metrics, "coverage_pct");
  // metric_number reads a missing or null coverage as 0, so that case also triggers the advice.
  if (metric_number(l1.metrics, "coverage_pct") < L1_COVERAGE_RECOMMENDATION) {
    recs.push_back("L1: Token 覆盖率仅 " + number_text(coverage) +
                   "%，建议检查导入日志是否完整（可能缺少 API 响应事件）");
  }
  // Detects gaps by searching the L2 warnings for this word; rewording those warnings without it
  // would silence the advice.
  if (std::any_of(l2.warnings.begin(), l2.warnings.end(),
                  [](const std::string& w) { return w.find("断档") != std::string::npos; })) {
    recs.push_back("L2: 数据存在日期断档，建议检查对应时间段日志文件是否缺失");
  }
  const Json& unmatched = field(l3.metrics, "unmatched_models");
  if (unmatched.is_array() && !unmatched.empty()) {
    recs.push_back("L3: 未注册模型 " + listed_models(unmatched, UNMATCHED_NAMED) +
                   "，建议在 price_registry 添加或在「真实配置」页填写单价");
  }
  if (field(l4.metrics, "reconciliation_status") == "no_baseline") {
    recs.push_back("L4: 推荐配置 API 直连接口并填写充值余额，启用 99%+ 财务对账");
  }
  if (metric_number(field(cross, "L1_to_L2"), "rate_pct") < CONVERSION_RECOMMENDATION) {
    recs.push_back("全局: 事件到有效 token 的转化率偏低，建议优化解析器过滤逻辑");
  }
  if (recs.empty()) recs.push_back("✅ 所有层级健康，数据质量良好");
  return recs;
}

// Writes one row per numeric metric of each layer and one per cross-layer entry, then prunes. Text
// and list metrics are not stored. It opens no transaction of its own, so the caller decides
// whether the rows land together.
void save_audit_records(Db& conn, const std::string& audit_date,
                        const std::vector<LayerResult>& layers, const Json& cross_layer) {
  SQLite::Statement insert(conn,
                           "INSERT INTO accuracy_audit (audit_date, layer, metric, value, "
                           "detail_json) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto add = [&](const std::string& layer, const std::string& metric, double value,
                 const std::string& detail) {
    insert.bind(1, audit_date);
    insert.bind(2, layer);
    insert.bind(3, metric);
    insert.bind(4, value);
    insert.bind(5, detail);
    insert.exec();
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
  };
  for (const LayerResult& l : layers) {
    const std::string detail =
        ascii_json(Json{{"confidence", l.confidence}, {"accuracy_pct", l.accuracy_pct}});
    for (const auto& [key, value] : l.metrics.items()) {
      if (is_plain_number(value)) add(l.layer, key, value.get<double>(), detail);
    }
  }
  for (const auto& [key, entry] : cross_layer.items()) {
    add("cross", key, cross_value(entry), ascii_json(entry));
  }
  // Every GET of the pyramid stores an audit (a page's <img> can send
  // them): the history keeps AUDIT_KEEP_DAYS days and AUDIT_KEEP_ROWS rows
  // at most, so that no number of requests grows the store without end.
  SQLite::Statement prune(conn,
                          "DELETE FROM accuracy_audit WHERE audit_date < ?1 OR id <= "
                          "(SELECT MAX(id) FROM accuracy_audit) - ?2");
  // Dates are compared as text, so audit_date must use the same sortable UTC form. The row limit
  // counts back from the largest id: if it were 100 and the newest id 250, ids up to 150 would go.
  // Pruning after the inserts lets the new rows count.
  prune.bind(1, utc_z_text(now_utc() - std::chrono::hours(24 * AUDIT_KEEP_DAYS)));
  prune.bind(2, AUDIT_KEEP_ROWS);
  prune.exec();
}

PyramidResult run_full_audit(Db* conn) {
  std::optional<Db> own;
  if (!conn) own.emplace(get_scan_db());
  Db& db = conn ? *conn : *own;

  PyramidResult r;
  // One timestamp is taken before the audits and stored with every row, which lets audit_history
  // put a run back together.
  r.generated_at = utc_now_z();
  const AuditStore store(db);
  const std::optional<LayerResult> l0 = audit_l0(store);
  const LayerResult l1 = audit_l1(store);
  const LayerResult l2 = audit_l2(store);
  const LayerResult l3 = audit_l3(store);
  // L3 runs before L4 so that its cost can be passed on; without it audit_l4 would run the L3
  // audit again.
  const LayerResult l4 = audit_l4(store, metric_number(l3.metrics, "total_cost_cny"));
  if (l0) r.layers.push_back(*l0);
  for (const LayerResult* l : {&l1, &l2, &l3, &l4}) r.layers.push_back(*l);

  r.cross_layer = compute_cross_layer(l1, l2, l3, l4, l0 ? &*l0 : nullptr);
  double sum = 0.0;
  for (const LayerResult& l : r.layers) sum += l.accuracy_pct;
  // An unweighted mean over four layers, or five with L0, so the divisor is never 0. Scores 98.0,
  // 88.4, 90.0 and 85.6 average 90.5, which is medium.
  r.overall_score = round_half_even(sum / static_cast<double>(r.layers.size()), 1);
  r.overall_confidence = r.overall_score >= 95 ? "high" : r.overall_score >= 85 ? "medium" : "low";
  r.recommendations = generate_recommendations(l1, l2, l3, l4, r.cross_layer, l0 ? &*l0 : nullptr);
  // Placed after the usual grading because it overwrites it: without events the scores say nothing
  // about accuracy.
  if (metric_number(l1.metrics, "total_events") <= 0) {
    r.has_events = false;
    r.overall_confidence = "none";
    r.recommendations = {"还没有用量事件，暂不评分：导入或扫描本机日志后再审计"};
  }

  // On its own connection the inserts and the pruning are committed as one unit. A caller's
  // connection may already be inside a transaction, and SQLite does not nest BEGIN, so none is
  // opened there.
  if (own) {
    WriteTransaction tx(db);
    save_audit_records(db, r.generated_at, r.layers, r.cross_layer);
    tx.commit();
  } else {
    save_audit_records(db, r.generated_at, r.layers, r.cross_layer);
  }
  return r;
}

Json PyramidResult::to_json() const {
  Json out_layers = Json::array();
  for (const LayerResult& l : layers) out_layers.push_back(l.to_json());
  return Json{{"overall_score", score_json()}, {"overall_confidence", overall_confidence},
              {"generated_at", generated_at},   {"recommendations", recommendations},
              {"layers", out_layers},           {"cross_layer", cross_layer}};
}

Json pyramid_summary(Db* conn) {
  const PyramidResult r = run_full_audit(conn);
  Json out_layers = Json::array();
  for (const LayerResult& l : r.layers) out_layers.push_back(layer_summary(l));
  return Json{{"overall_score", r.score_json()}, {"overall_confidence", r.overall_confidence},
              {"generated_at", r.generated_at},   {"layers", out_layers},
              {"cross_layer", r.cross_layer},     {"recommendations", r.recommendations}};
}

Json audit_history(Db& conn, std::int64_t days) {
  const auto cutoff = history_cutoff(conn, days);
  Json history = Json::array();
  // Negative days put the cutoff in the future, so one beyond the calendar leaves no run to list.
  // With positive days it lies before all dates, and the query runs.
  if (!cutoff && days < 0) return Json{{"history", history}, {"count", 0}};
  SQLite::Statement q(conn,
                      "SELECT audit_date, layer, metric, value, detail_json, created_at "
                      "FROM accuracy_audit WHERE audit_date >= ?1 "
                      "ORDER BY audit_date DESC, layer, metric");
  q.bind(1, cutoff.value_or(""));
  while (q.executeStep()) {
    const std::string date = q.getColumn(0).getString();
    // Rows arrive sorted by audit_date, so a run's rows are adjacent and comparing with the last
    // entry is enough. "date" holds the full stored timestamp, so runs at different times of one
    // day stay separate.
    if (history.empty() || history.back()["date"] != date) {
      history.push_back(Json{{"date", date}, {"layers", Json::object()}});
    }
    Json detail = Json::object();
    if (!q.getColumn(4).isNull()) {
      // Text that does not parse, or is not an object, leaves detail as an empty object instead of
      // failing the whole history.
      if (auto parsed = parse_json(q.getColumn(4).getString()); parsed && parsed->is_object()) {
        detail = std::move(*parsed);
      }
    }
    // operator[] creates the layer object on first use; a repeated layer and metric in one run
    // would overwrite the earlier value.
    history.back()["layers"][q.getColumn(1).getString()][q.getColumn(2).getString()] =
        Json{{"value", q.getColumn(3).isNull() ? Json() : Json(q.getColumn(3).getDouble())},
             {"detail", detail},
             {"created_at", q.getColumn(5).isNull() ? Json() : Json(q.getColumn(5).getString())}};
  }
  const std::size_t count = history.size();
  return Json{{"history", history}, {"count", count}};
}

}  // namespace abacor::accuracy
