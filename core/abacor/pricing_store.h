#pragma once
// The user's pricing settings in the store: the USD to CNY exchange rate
// (entered by hand or refreshed from a public exchange-rate service),
// per-model price overrides, the waste-ratio multipliers and account
// balances, and the effective pricing of a model: the registry record merged
// with the user's override, the source of the price and the rate in force.
//
// Functions without a connection parameter open their own connection,
// commit what they write and close it. Functions that take `Db* conn` use
// the caller's connection when one is given and then neither commit nor
// close. Nothing here caches: every call re-reads the store, so a changed
// rate or override is seen by the next computation. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/database.h"
#include "abacor/util/json.h"

namespace abacor {

inline constexpr double DEFAULT_USD_TO_CNY = 7.25;

// Base address of the exchange-rate service when ABACOR_EXCHANGE_RATE_URL is
// not set. It answers GET /latest?from=USD&to=CNY with {"rates": {"CNY": x}}.
inline constexpr std::string_view DEFAULT_EXCHANGE_RATE_URL = "https://api.frankfurter.app";
inline constexpr std::chrono::milliseconds EXCHANGE_RATE_TIMEOUT{8000};

// Short names of the waste ratios and their keys in app_settings, with the
// default texts that apply while a key is absent.
inline constexpr std::pair<std::string_view, std::string_view> WASTE_RATIO_KEYS[] = {
    {"high_freq", "waste.high_freq_ratio"},
    {"cache_miss", "waste.cache_miss_ratio"},
    {"large_output", "waste.large_output_ratio"},
};
inline constexpr std::pair<std::string_view, std::string_view> WASTE_RATIO_DEFAULTS[] = {
    {"waste.high_freq_ratio", "0.3"},
    {"waste.cache_miss_ratio", "0.8"},
    {"waste.large_output_ratio", "0.5"},
};

// --- app_settings -----------------------------------------------------------

// The stored value of `key` in app_settings, or `default_value` when there
// is no row (a stored empty text is returned as is). Throws on store errors.
std::string _get_setting(Db& conn, const std::string& key, const std::string& default_value = "");
// Inserts the key or replaces its value; no commit.
void _set_setting(Db& conn, const std::string& key, const std::string& value);

// --- exchange rate ----------------------------------------------------------

// The stored rate; DEFAULT_USD_TO_CNY when absent, unreadable or not a
// number. Never throws.
double get_usd_to_cny();
double get_usd_to_cny(Db& conn);

// {rate, source ("default" when never set), updated_at ("" when never set)}.
Json get_exchange_meta();

// Stores the rate (shortest decimal text), its source and the time now
// ("%Y-%m-%dT%H:%M:%SZ", UTC). Throws on store errors.
void set_usd_to_cny(double rate, const std::string& source = "user");

// Refreshes the rate from the exchange service at ABACOR_EXCHANGE_RATE_URL
// (else DEFAULT_EXCHANGE_RATE_URL) over libcurl, honouring the proxy
// variables. On success stores it with the service's host name as source
// and returns {ok: true, rate, source, updated_at}. On any failure stores
// nothing and returns {ok: false, error, rate (the rate still in force)}.
// Never throws.
Json sync_exchange_rate(std::chrono::milliseconds timeout = EXCHANGE_RATE_TIMEOUT);

// --- overrides --------------------------------------------------------------

// One row of pricing_overrides. A null price keeps the official value.
struct PricingOverride {
  std::string model_id;
  std::string currency = "CNY";
  std::optional<double> input_per_m;
  std::optional<double> output_per_m;
  std::optional<double> input_cache_hit_per_m;
  std::optional<double> input_cache_miss_per_m;
  std::optional<std::string> source_note;
  std::optional<std::string> updated_at;

  // model_id, currency, input_per_m, output_per_m, input_cache_hit_per_m,
  // input_cache_miss_per_m, source_note, updated_at.
  Json to_json() const;
  bool operator==(const PricingOverride&) const = default;
};

// The override of exactly that id; nullopt when none or the store cannot be read.
std::optional<PricingOverride> get_pricing_override(const std::string& model_id);
// Every override by model_id; empty when none or the store cannot be read.
std::map<std::string, PricingOverride> list_pricing_overrides();

// Upserts the override from `data` (currency, input_per_m, output_per_m,
// input_cache_hit_per_m, input_cache_miss_per_m, source_note): absent
// currency -> "CNY", absent note -> "用户填写", absent prices -> null; all
// columns replaced. Throws on store errors.
void save_pricing_override(const std::string& model_id, const Json& data);
// Deletes the row of exactly that id (not resolved); no error when none.
void delete_pricing_override(const std::string& model_id);

// The vendor API usage totals of the model (get_api_usage_summary), or nullopt.
std::optional<Json> get_api_verified_usage(const std::string& model_id);

// --- effective pricing ------------------------------------------------------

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

// --- waste ratios -----------------------------------------------------------

struct WasteRatios {
  double high_freq_ratio = 0.3;
  double cache_miss_ratio = 0.8;
  double large_output_ratio = 0.5;
  // {high_freq_ratio, cache_miss_ratio, large_output_ratio}
  Json to_json() const;
  bool operator==(const WasteRatios&) const = default;
};

// Stores the default text of each waste-ratio key that is absent or empty.
void ensure_waste_ratio_defaults(Db* conn = nullptr);
// ensure_waste_ratio_defaults, then the three ratios. A stored text that is
// not a number throws std::invalid_argument.
WasteRatios get_waste_ratios(Db* conn = nullptr);
// ensure_waste_ratio_defaults, then stores each given ratio (no range check).
void set_waste_ratios(std::optional<double> high_freq_ratio = std::nullopt,
                      std::optional<double> cache_miss_ratio = std::nullopt,
                      std::optional<double> large_output_ratio = std::nullopt,
                      Db* conn = nullptr);

// --- account balances -------------------------------------------------------
// Keys: "vendor:<registry vendor>" (top-ups entered by hand), "api:<connection
// id>" (fetched from a vendor API), or any key the user enters.

// balance_cny of the key; nullopt when none or the store cannot be read.
std::optional<double> get_account_balance(const std::string& key);
// key -> {key, balance_cny, label, updated_at}; empty when the store cannot be read.
Json list_account_balances();
// Upsert with updated_at now. Throws on store errors.
void save_account_balance(const std::string& key, double balance_cny, const std::string& label = "");
void delete_account_balance(const std::string& key);

}  // namespace abacor
