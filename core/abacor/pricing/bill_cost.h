#pragma once
// The bill-level estimate: every call priced as its vendor bills it, beside
// the log estimate of the cost calculation (cost.h), whose rules and figures
// it leaves alone. A call (a row of the bill rollup: one hour, source, model
// and tier bracket) is priced, for its model name, with the first of:
//   1. the user's price of the normalised name (user_prices.h);
//   2. the user's override of the registry id the name resolves to exactly
//      (its id or an alias, never a substring);
//   3. the price catalogue's row of the normalised name at the call's hour
//      (price_catalogue.h), with its tier and its peak or off-peak prices,
//      or else the catalogue's row of the registry id the name resolves to
//      (the registry's own resolution says which model it is);
//   4. the registry's configured effective pricing (any resolution);
//   5. nothing, when the registry says the model needs a user price (0, and
//      counted as unpriced);
//   6. the reference price (REF_INPUT_USD / REF_OUTPUT_USD).
// Input, cache reads, 5-minute and 1-hour cache writes and output are each
// priced at their own rate (a price without its own cache rate bills reads
// and writes as input; the registry's prices write at 1.25× and 2× input, as
// its vendors do). Where a tool's input count includes its cached tokens the
// cached part is taken out of the input first. A tier is chosen by the
// whole prompt of the call (input with its cache reads and writes).
//
// Reads nothing but the settings it is given; thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/pricing/effective_pricing.h"
#include "abacor/pricing/price_catalogue.h"
#include "abacor/pricing/user_prices.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/connection.h"

namespace abacor {

// Everything the estimate reads from the store, read at one moment.
struct BillSettings {
  PricingSettings pricing;  // rate, overrides, vendor-billing evidence
  std::map<std::string, UserModelPrice, std::less<>> user_prices;
};

// Reads the settings on `db` (its own connection when null).
BillSettings load_bill_settings(Db* conn = nullptr);

// How a model's calls are priced; the keys' text forms are those of the API.
enum class BillPriceSource { user_price, user_override, catalogue, registry, needs_user_config, reference };
std::string_view bill_price_source_key(BillPriceSource s);  // "user_price", "user_override", ...
// The Chinese name shown beside a price: "用户设定", "公开价目", "官方注册表", "待配置", "参考价".
std::string_view bill_price_source_name(BillPriceSource s);

// Unit prices of one call group, per million tokens, in `currency`.
struct BillUnitPrices {
  std::string currency = "USD";
  double input = 0.0;
  double cache_read = 0.0;
  double write_5m = 0.0;
  double write_1h = 0.0;
  double output = 0.0;
  bool operator==(const BillUnitPrices&) const = default;
};

// A model's pricing, resolved once and applied to each of its rows.
class BillModelPricer {
 public:
  BillModelPricer(const std::optional<std::string>& model, const BillSettings& settings);

  BillPriceSource source() const { return source_; }
  // The label shown after a formula: the price's own source and date.
  std::string label() const;
  // The catalogue's latest row of the name, whether or not it prices the
  // calls, or of the listed name it begins with (similar_catalogue_row):
  // the suggestion of the user price form; nullptr when none.
  const CatalogueRow* suggestion() const { return suggestion_; }
  // Whether the suggestion is the name's own row rather than a similar name's.
  bool suggestion_exact() const { return suggestion_exact_; }
  const std::string& normalised() const { return normalised_; }
  // The registry vendor or the catalogue's, empty when neither knows it.
  const std::string& vendor() const { return vendor_; }
  const std::string& display_name() const { return display_; }

  // The prices of `row` (its hour and bracket) and its cost in CNY
  // (unrounded) at the settings' rate.
  BillUnitPrices prices_of(const BillRollupRow& row) const;
  double cost_cny(const BillRollupRow& row) const;
  // The input billed as input: without the cache reads where the source
  // counts them inside its input (source_input_includes_cache). Linear in
  // the row, so that signed journal rows add up to the rollup's figure.
  static std::int64_t billed_input(const BillRollupRow& row);

  // Whether `other` prices every row as this one does (the rate aside).
  bool same_prices(const BillModelPricer& other) const;

 private:
  BillPriceSource source_ = BillPriceSource::reference;
  std::string normalised_;
  std::string catalogue_name_;  // the catalogue name whose rows price the calls
  std::string vendor_;
  std::string display_;
  std::string label_;
  const CatalogueRow* suggestion_ = nullptr;
  bool suggestion_exact_ = false;
  std::vector<const CatalogueRow*> rows_;  // catalogue rows of the name
  BillUnitPrices fixed_;                   // every source but the catalogue
  double rate_ = DEFAULT_USD_TO_CNY;
};

// The amount of `row` at `prices`, in their currency; linear in the row's
// tokens (signed journal rows included).
double bill_amount(const BillRollupRow& row, const BillUnitPrices& prices);

// The terms of a formula text: "输入 1.2M×$3.0 + 缓存读 ... + 输出 ...".
std::string bill_terms_text(const BillRollupRow& sums, const BillUnitPrices& prices);

// The legend of the estimate, with the rate.
std::string bill_cost_legend(double usd_to_cny);

}  // namespace abacor
