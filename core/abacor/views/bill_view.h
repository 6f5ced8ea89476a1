#pragma once
// The bill-level figures the pages headline: every call priced as its vendor
// bills it (pricing/bill_cost.h), summed per model, per source and per day
// from the bill rollup. The views add them to their replies beside the log
// estimate's figures, whose keys and values stay as they are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abacor/pricing/bill_cost.h"
#include "abacor/store/connection.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

struct BillTokens {
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t write_5m_tokens = 0;
  std::int64_t write_1h_tokens = 0;
  void add(const BillRollupRow& r);
  void add(const BillTokens& t);
};

struct BillModel {
  std::optional<std::string> model;
  BillTokens tokens;
  double cost_cny = 0.0;  // unrounded
  BillPriceSource source = BillPriceSource::reference;
  std::string label;
  std::string vendor;
  std::string display_name;
  std::string normalised;
  std::string formula;
  const CatalogueRow* suggestion = nullptr;
  bool suggestion_exact = false;  // the name's own row, not a similar name's
  std::map<std::string, double> cost_by_source;  // unrounded
};

struct BillFigures {
  double total_cny = 0.0;  // unrounded
  double reference_cny = 0.0;  // the part priced at the reference price
  BillTokens tokens;
  std::vector<BillModel> models;  // costliest first, then by name
  std::map<std::string, double> cost_by_source;
  std::map<std::string, BillTokens> tokens_by_source;
  std::map<std::string, double> cost_by_day;  // "YYYY-MM-DD"; undated calls are in no day
  std::int64_t unpriced_models = 0;  // models priced at the reference price or waiting for a user price
  double usd_to_cny = 0.0;
  std::string legend;

  const BillModel* find(const std::optional<std::string>& model) const;
};

// Brings the bill rollup up to date on `db` and prices it with the settings
// read now. `source` limits it to one source's events. The priced rollup is
// kept in memory between calls (one store at a time, thread-safe) and
// brought forward from the rollup's journal: new or changed events are
// priced alone, a changed price reprices the models it touches, a new rate
// reprices nothing. Store errors are thrown.
// With `period`, only the calls inside it (by the hour, so that the user's
// days are exact).
BillFigures compute_bill_figures(Db& db, const std::optional<std::string>& source = std::nullopt,
                                 const Period* period = nullptr);

// Rows of the rollup's shape read some other way (a session's events, a
// span's hours) priced one at a time as compute_bill_figures prices them,
// with the settings given, each model's pricing resolved once. Not
// thread-safe; reads nothing.
class BillRowPricer {
 public:
  explicit BillRowPricer(BillSettings settings);
  BillRowPricer(const BillRowPricer&) = delete;
  BillRowPricer& operator=(const BillRowPricer&) = delete;
  // The row's bill-level cost in CNY, unrounded.
  double cost_cny(const BillRollupRow& row);
  const BillModelPricer& pricer(const std::optional<std::string>& model);
  double usd_to_cny() const { return settings_.pricing.usd_to_cny; }

 private:
  BillSettings settings_;
  std::map<std::optional<std::string>, BillModelPricer> pricers_;
  std::map<std::optional<std::string>, BillModelPricer>::iterator last_;
};

// The reply form: {bill_cost_cny, bill_reference_cost_cny, bill_unpriced_models,
// bill_formula_display} for a page's headline.
Json bill_headline_json(const BillFigures& f);

// A model's bill keys: bill_cost_cny, bill_price_source, bill_price_source_name,
// bill_price_label, bill_formula.
Json bill_model_json(const BillModel& m);

// Every model with its bill figures and, when the catalogue knows it, its
// suggested price: GET /api/pricing/models.
Json bill_models_reply();

// The bill-level estimate of each of the period's days (calendar days of
// `zone`), per source (`by` "source") or per vendor ("vendor"): {period,
// time_zone, by, days: [...], series: [{key, values: [...], total_cny}],
// total_cny, daily_budget_cny (the monthly vendor budgets spread over the
// days of the period's last month), formula_display}. Every day of the
// period is listed, those without calls at 0.
Json bill_daily_reply(const Period& period, const TimeZone& zone, const std::string& by);

// The bill-level estimate of the period's calls per (calendar day of `zone`,
// key), in CNY unrounded at the rate of `figures`: the key is the call's
// source, or with `by_vendor` its vendor ("未识别厂商" / "未知来源" when
// unknown). `only_source` limits it to one source. `figures` is what
// compute_bill_figures just gave, so the priced rollup it reads is current.
std::map<std::pair<std::string, std::string>, double> bill_cost_by_local_day(
    const BillFigures& figures, const Period& period, const TimeZone& zone, bool by_vendor,
    const std::optional<std::string>& only_source = std::nullopt);

// The model names of the stored events whose normalised form is `normalised`.
std::vector<std::string> stored_names_of(Db& db, const std::string& normalised);

// Saves the user's price of a model name found in the data (stored under its
// normalised form): {ok: true, model, user_price}, or {ok: false, error} in
// Chinese when no stored event has a model of that name.
Json save_user_model_price(const std::string& name, UserModelPrice price);

// Deletes the user's price of the name: {ok, deleted}.
Json delete_user_model_price(const std::string& name);

// Saves, for every model that nothing prices (reference price or waiting for
// a user price) and that has a suggestion, the suggestion as its user price:
// {ok: true, adopted: n, models: [{model, suggestion}]}.
Json adopt_price_suggestions();

}  // namespace abacor::views
