#pragma once
// The model and vendor catalogue: which vendor makes a model, whether it is
// domestic or international, its category and its prices in USD; the vendor
// list; and the CNY value of saved tokens. The sidebar's vendor groups are
// in nav_vendors.
//
// The tables are constant. Model facts come from the registry merged with
// the user's overrides and are re-read on every call; nothing is cached.
// Safe from any thread: every store access uses its own connection.
//
// The cost helpers of the catalogue are those of the cost calculation:
// `calculate_cost(input, output, model)` prices the whole input at the
// cache-miss price and `usd_to_cny(usd)` converts at the current rate.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/pricing/cost.h"

namespace abacor {

// A model's catalogue record. Prices are the effective cache-miss input and
// output prices in USD per million tokens.
struct ModelInfo {
  std::string name;    // registry display name
  std::string vendor;  // registry vendor name
  std::string region;  // "domestic" or "international"
  double input_price = 0.0;
  double output_price = 0.0;
  std::string category;  // "budget", "standard" or "premium"

  bool operator==(const ModelInfo&) const = default;
};

// A vendor of the catalogue. `key` equals the registry vendor name.
struct VendorInfo {
  std::string_view key;
  std::string_view name;
  std::string_view region;
  std::string_view country;
  std::string_view website;
  std::span<const std::string_view> models;  // registry ids
};

// The 25 vendors in the listing order of every view that lists vendors.
// Registry vendor "GitHub" has no entry; a few registry ids are in no list
// and gpt-4o / gpt-4o-mini are listed under both OpenAI and Microsoft.
extern const std::array<VendorInfo, 25> VENDORS;

// The vendor of exactly that key, or nullptr.
const VendorInfo* find_vendor(std::string_view key);

// --- catalogue records ------------------------------------------------------

// The record of a name that resolves to a registry id, with the effective
// prices converted to USD; nullopt for every other name. The one-argument
// form reads the model's override, the rate and its API usage from the
// store; views that look up many models load the settings once and pass them.
std::optional<ModelInfo> get_model_info(std::optional<std::string_view> model_name);
std::optional<ModelInfo> get_model_info(std::optional<std::string_view> model_name,
                                        const PricingSettings& settings);
// The vendor / region of get_model_info, or nullopt; no store reads.
std::optional<std::string> get_vendor_for_model(std::optional<std::string_view> model_name);
std::optional<std::string> get_region_for_model(std::optional<std::string_view> model_name);

// VENDORS entries of that region, in table order.
std::vector<VendorInfo> list_vendors_by_region(std::string_view region);

// --- value of saved tokens --------------------------------------------------

// CNY value of saved output (or input) tokens, rounded to 4 decimals; 0.0
// when saved_tokens <= 0. Priced at the model's price when a non-empty name
// is given, else at the average price of all stored events weighted by
// their output (input) tokens, else at the reference price. Store errors
// reading the events reach the caller.
double estimate_savings_cny(double saved_tokens, std::optional<std::string_view> model_name = {});
double estimate_input_savings_cny(double saved_tokens,
                                  std::optional<std::string_view> model_name = {});
// estimate_savings_cny without a model name, the average taken over
// `output_by_model` (model, output tokens) in place of all stored events:
// the same figure when it holds the stored events' output per model. Empty
// names and counts not above 0 are left out.
double estimate_savings_cny_among(
    double saved_tokens, const std::vector<std::pair<std::string, double>>& output_by_model);

}  // namespace abacor
