#pragma once
// The model and vendor catalogue: which vendor makes a model, whether it is
// domestic or international, its category and its prices in USD; the vendor
// list; the CNY value of saved tokens; and the navigation vendors, the
// vendor groups of the sidebar that API connections and models with usage
// are sorted into (a nav key with a region, a label and a two-letter icon).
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
#include <vector>

#include "abacor/database.h"
#include "abacor/pricing.h"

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

// --- navigation vendors -----------------------------------------------------

struct NavKeyText {
  std::string_view key;
  std::string_view text;
};
// The 26 nav keys in sidebar order with their labels and icons.
extern const std::array<NavKeyText, 26> NAV_VENDOR_LABELS;
extern const std::array<NavKeyText, 26> NAV_VENDOR_ICONS;

struct RegistryVendorNav {
  std::string_view vendor;  // registry vendor name
  std::string_view nav_key;
};
// Registry vendor to nav key (Baichuan and GitHub have none).
extern const std::array<RegistryVendorNav, 24> REGISTRY_VENDOR_TO_NAV;

struct NavTarget {
  std::string_view match;  // a connection preset, or a needle of a model name
  std::string_view nav_key;
  std::string_view region;
};
// Quick-select presets of the connection form.
extern const std::array<NavTarget, 13> PRESET_TO_NAV;
// Tried in order on the lower-cased id of a model the registry does not know.
extern const std::array<NavTarget, 25> NAV_MODEL_NEEDLES;

inline constexpr std::string_view NAV_OTHERS_DOMESTIC = "others-domestic";
inline constexpr std::string_view NAV_OTHERS_INTL = "others-intl";

// A sidebar vendor group.
struct NavVendor {
  std::string vendor_key;
  std::string region;
  bool operator==(const NavVendor&) const = default;
};

// The nav vendor of a connection or a model. Empty text stands for "not
// given" in every argument. A known preset fills a missing key and region;
// a key and region both present are returned as they are; otherwise the
// answer comes from the registry vendor of the model (others-domestic /
// others-intl for vendors without a nav key), then from the needles of an
// unregistered id, then (others-intl, international). A key or region given
// without its partner is not kept.
NavVendor resolve_nav_vendor(std::string_view model_id, std::string_view vendor_key = {},
                             std::string_view region = {}, std::string_view preset = {});

// The label of a nav key; any other key in title case with hyphens as blanks
// ("foo-bar" -> "Foo Bar").
std::string nav_vendor_label(std::string_view vendor_key);
// The icon of a nav key; any other key's first two characters upper-cased.
std::string nav_vendor_icon(std::string_view vendor_key);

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

// --- start-up back-fill -----------------------------------------------------

// Gives every stored connection that lacks a vendor_key or a region both
// columns from resolve_nav_vendor(model_id) (a lone stored value is
// replaced). Runs on `db` without committing; the caller's transaction
// holds the changes.
void backfill_connection_nav_vendors(Db& db);

// Registers backfill_connection_nav_vendors as the store's connection
// back-fill, so that init_db runs it inside its migration. Call once at
// start-up before init_db.
void register_catalogue_hooks();

}  // namespace abacor
