#include "abacor/views/bill_view.h"

#include <algorithm>

#include "abacor/pricing/cost.h"
#include "abacor/pricing/model_names.h"
#include "abacor/util/numbers.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

// The sums of one model's calls that share one set of unit prices.
struct PriceGroup {
  BillUnitPrices prices;
  BillRollupRow sums;
};

void add_sums(BillRollupRow& to, const BillRollupRow& r) {
  to.events += r.events;
  to.input_tokens += r.input_tokens;
  to.output_tokens += r.output_tokens;
  to.cache_read_tokens += r.cache_read_tokens;
  to.write_5m_tokens += r.write_5m_tokens;
  to.write_1h_tokens += r.write_1h_tokens;
}

// The formula of a model: its terms per price set (each period, tier or
// peak class it was billed at), the largest first, three at most shown.
std::string formula_of(const BillModel& m, std::vector<PriceGroup>& groups, double rate) {
  if (m.source == BillPriceSource::needs_user_config) {
    return "⚠ " + m.display_name + " 未配置单价，请在「真实配置」填写价格";
  }
  auto cny = [&](const PriceGroup& g) {
    const double amount = BillModelPricer::billed_input(g.sums) / 1e6 * g.prices.input +
                          g.sums.cache_read_tokens / 1e6 * g.prices.cache_read +
                          g.sums.write_5m_tokens / 1e6 * g.prices.write_5m +
                          g.sums.write_1h_tokens / 1e6 * g.prices.write_1h +
                          g.sums.output_tokens / 1e6 * g.prices.output;
    return g.prices.currency == "CNY" ? amount : amount * rate;
  };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const PriceGroup& a, const PriceGroup& b) { return cny(a) > cny(b); });
  std::string text = m.source == BillPriceSource::reference ? "账单估算(¥) ≈ " : "账单估算(¥) = ";
  const std::size_t shown = std::min<std::size_t>(groups.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) text += " + ";
    text += "(" + bill_terms_text(groups[i].sums, groups[i].prices) + ") / 1M";
    if (groups[i].prices.currency != "CNY") text += " × " + float_text(rate);
  }
  if (groups.size() > shown) {
    text += " + 另 " + std::to_string(groups.size() - shown) + " 组时段/分档价格";
  }
  return text + " = ¥" + fixed(m.cost_cny, 4) + " [" + m.label + "]";
}

}  // namespace

void BillTokens::add(const BillRollupRow& r) {
  events += r.events;
  input_tokens += r.input_tokens;
  output_tokens += r.output_tokens;
  cache_read_tokens += r.cache_read_tokens;
  write_5m_tokens += r.write_5m_tokens;
  write_1h_tokens += r.write_1h_tokens;
}

const BillModel* BillFigures::find(const std::optional<std::string>& model) const {
  for (const BillModel& m : models) {
    if (m.model == model) return &m;
  }
  return nullptr;
}

BillFigures compute_bill_figures(Db& db, const std::optional<std::string>& source) {
  ensure_bill_rollup(db);
  const std::vector<BillRollupRow> rows = read_bill_rollup(db);
  const BillSettings settings = load_bill_settings(&db);

  BillFigures f;
  f.usd_to_cny = settings.pricing.usd_to_cny;
  f.legend = bill_cost_legend(f.usd_to_cny);
  struct Entry {
    BillModelPricer pricer;
    BillModel figures;
    std::vector<PriceGroup> groups;
  };
  std::map<std::optional<std::string>, Entry> models;
  for (const BillRollupRow& r : rows) {
    if (source && r.source != *source) continue;
    auto it = models.find(r.model);
    if (it == models.end()) it = models.emplace(r.model, Entry{BillModelPricer(r.model, settings), {}, {}}).first;
    Entry& e = it->second;
    const BillUnitPrices prices = e.pricer.prices_of(r);
    const double cost = e.pricer.cost_cny(r);
    e.figures.tokens.add(r);
    e.figures.cost_cny += cost;
    e.figures.cost_by_source[r.source] += cost;
    auto g = std::find_if(e.groups.begin(), e.groups.end(), [&](const PriceGroup& pg) { return pg.prices == prices; });
    if (g == e.groups.end()) {
      e.groups.push_back(PriceGroup{prices, BillRollupRow{}});
      g = e.groups.end() - 1;
    }
    add_sums(g->sums, r);
    f.total_cny += cost;
    if (e.pricer.source() == BillPriceSource::reference) f.reference_cny += cost;
    f.tokens.add(r);
    f.cost_by_source[r.source] += cost;
    f.tokens_by_source[r.source].add(r);
    if (r.hour.size() >= 10) f.cost_by_day[r.hour.substr(0, 10)] += cost;
  }
  for (auto& [model, e] : models) {
    BillModel& m = e.figures;
    m.model = model;
    m.source = e.pricer.source();
    m.label = e.pricer.label();
    m.vendor = e.pricer.vendor();
    m.display_name = e.pricer.display_name();
    m.normalised = e.pricer.normalised();
    m.suggestion = e.pricer.suggestion();
    m.suggestion_exact = e.pricer.suggestion_exact();
    m.formula = formula_of(m, e.groups, f.usd_to_cny);
    if (m.source == BillPriceSource::reference || m.source == BillPriceSource::needs_user_config) {
      ++f.unpriced_models;
    }
    f.models.push_back(std::move(m));
  }
  std::stable_sort(f.models.begin(), f.models.end(),
                   [](const BillModel& a, const BillModel& b) { return a.cost_cny > b.cost_cny; });
  return f;
}

Json bill_headline_json(const BillFigures& f) {
  return Json{{"bill_cost_cny", money(f.total_cny)},
              {"bill_reference_cost_cny", money(f.reference_cny)},
              {"bill_unpriced_models", f.unpriced_models},
              {"bill_formula_display", f.legend}};
}

Json bill_model_json(const BillModel& m) {
  return Json{{"bill_cost_cny", round_half_even(m.cost_cny, 4)},
              {"bill_price_source", bill_price_source_key(m.source)},
              {"bill_price_source_name", bill_price_source_name(m.source)},
              {"bill_price_label", m.label},
              {"bill_formula", m.formula}};
}

Json bill_models_reply() {
  Db db = open_view_db();
  const BillFigures f = compute_bill_figures(db);
  Json models = Json::array();
  for (const BillModel& m : f.models) {
    Json j{{"model", m.model ? Json(*m.model) : Json()},
           {"normalised", m.normalised},
           {"display_name", m.display_name},
           {"vendor", m.vendor},
           {"events", m.tokens.events},
           {"input_tokens", m.tokens.input_tokens},
           {"output_tokens", m.tokens.output_tokens},
           {"cache_read_tokens", m.tokens.cache_read_tokens},
           {"cache_write_5m_tokens", m.tokens.write_5m_tokens},
           {"cache_write_1h_tokens", m.tokens.write_1h_tokens}};
    j.update(bill_model_json(m));
    j["suggestion"] = m.suggestion ? m.suggestion->to_json() : Json();
    j["suggestion_exact"] = m.suggestion_exact;
    models.push_back(std::move(j));
  }
  Json reply = bill_headline_json(f);
  reply["usd_to_cny"] = f.usd_to_cny;
  reply["models"] = std::move(models);
  return reply;
}

std::vector<std::string> stored_names_of(Db& db, const std::string& normalised) {
  ensure_bill_rollup(db);
  std::vector<std::string> names;
  SQLite::Statement q(db, "SELECT DISTINCT model FROM bill_rollup WHERE model_null = 0 AND events > 0");
  while (q.executeStep()) {
    std::string name = q.getColumn(0).getString();
    if (!normalised.empty() && normalize_model_name(name) == normalised) names.push_back(std::move(name));
  }
  return names;
}

Json save_user_model_price(const std::string& name, UserModelPrice price) {
  const std::string normalised = normalize_model_name(name);
  Db db = open_view_db();
  if (stored_names_of(db, normalised).empty()) {
    return Json{{"ok", false}, {"error", "数据中没有名为「" + name + "」的模型，无法设置单价"}};
  }
  price.model = normalised;
  if (price.source_note.empty()) price.source_note = "用户填写";
  save_user_price(price);
  Db reread = open_view_db();
  const auto saved = read_user_prices(reread);
  const auto it = saved.find(normalised);
  return Json{{"ok", true}, {"model", normalised}, {"user_price", it == saved.end() ? Json() : it->second.to_json()}};
}

Json delete_user_model_price(const std::string& name) {
  return Json{{"ok", true}, {"deleted", delete_user_price(normalize_model_name(name))}};
}

Json adopt_price_suggestions() {
  std::vector<UserModelPrice> prices;
  Json adopted = Json::array();
  {
    Db db = open_view_db();
    const BillFigures f = compute_bill_figures(db);
    for (const BillModel& m : f.models) {
      const bool unpriced =
          m.source == BillPriceSource::reference || m.source == BillPriceSource::needs_user_config;
      if (!unpriced || !m.suggestion || m.normalised.empty()) continue;
      const CatalogueRow& row = *m.suggestion;
      UserModelPrice p;
      p.model = m.normalised;
      p.currency = row.currency;
      p.input_per_m = row.prices.input;
      p.cache_read_per_m = row.prices.cache_read;
      p.cache_write_per_m = row.prices.cache_write_5m;
      p.output_per_m = row.prices.output;
      p.source_note = "采用公开价目建议：" + row.display_name + "（" + row.source_label + "）";
      prices.push_back(p);
      adopted.push_back(Json{{"model", m.model ? Json(*m.model) : Json()}, {"suggestion", row.display_name}});
    }
  }
  if (!prices.empty()) {
    run_on_connection(nullptr, [&](Db& db) {
      for (const UserModelPrice& p : prices) save_user_price(p, &db);
    });
  }
  return Json{{"ok", true}, {"adopted", adopted.size()}, {"models", std::move(adopted)}};
}

}  // namespace abacor::views
