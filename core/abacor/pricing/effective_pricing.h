#pragma once
// The effective pricing of a model: the registry record merged with the
// user's override, the source of the price (official, user override, or
// verified by vendor billing) and the rate in force.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// The price actually used for a model. Prices per million tokens in `currency`.
struct EffectivePricing {
  std::string model_id;
  std::string display_name;
  std::string vendor;
  std::string region;
  std::string category;
  std::string currency;
  std::optional<double> input_cache_hit_per_m;
  double input_cache_miss_per_m = 0.0;
  double output_per_m = 0.0;
  bool has_cache_tiers = false;
  std::string source;  // "official", "user_override" or "api_verified"
  std::string source_label;
  std::string source_url;
  std::string verified_date;
  bool needs_user_config = false;
  bool configured = false;
  double usd_to_cny = DEFAULT_USD_TO_CNY;

  // The keys above, in this order.
  Json to_json() const;
  bool operator==(const EffectivePricing&) const = default;
};

// Everything effective pricing reads from the store, read at one moment:
// the rate, every override, and per model id the vendor-billing evidence
// (total_cost and latest_date of the model's API usage summary).
struct PricingSettings {
  struct ApiVerified {
    double total_cost = 0.0;
    std::optional<std::string> latest_date;
    bool operator==(const ApiVerified&) const = default;
  };
  double usd_to_cny = DEFAULT_USD_TO_CNY;
  std::map<std::string, PricingOverride, std::less<>> overrides;
  std::map<std::string, ApiVerified, std::less<>> api_verified;
  bool operator==(const PricingSettings&) const = default;
};

// Reads the settings of every model in one go (three queries on one
// connection), for callers that price many rows: the result of
// resolve_effective_pricing(name, settings) equals resolve_effective_pricing(name)
// at the time of loading. The rate and overrides read as their own readers
// do (defaults on store errors); errors reading API usage are thrown.
PricingSettings load_pricing_settings(Db* conn = nullptr);

// The effective pricing of a model name, or nullopt when the name does not
// resolve to a registry id. The one-argument form reads the id's override,
// the rate and its API usage summary from the store (errors reading API
// usage are thrown); the other form reads nothing.
std::optional<EffectivePricing> resolve_effective_pricing(std::optional<std::string_view> model_name);
std::optional<EffectivePricing> resolve_effective_pricing(std::optional<std::string_view> model_name,
                                                          const PricingSettings& settings);

// The vendor API usage totals of the model (get_api_usage_summary), or nullopt.
std::optional<Json> get_api_verified_usage(const std::string& model_id);

}  // namespace abacor
