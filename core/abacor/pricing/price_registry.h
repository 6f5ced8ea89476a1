#pragma once
// The official price registry: compiled-in price records of the models that
// usage is priced with by default, and the resolution of any model name as
// written in a log (snapshot names, aliases such as "deepseek-chat", "auto")
// to a registry id. Overrides, effective pricing and every cost figure are
// keyed on that id.
//
// All tables are constant data initialised at compile time; any thread may
// read them without locking.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace abacor {

// One model's official price record. Prices are per million tokens in
// `currency` ("CNY" for domestic models, "USD" for international ones).
struct PriceSpec {
  std::string_view model_id;      // lower case; the key of the record
  std::string_view display_name;
  std::string_view vendor;        // "DeepSeek", "Anthropic", "Anysphere", ...
  std::string_view region;        // "domestic" or "international"
  std::string_view category;      // "budget", "standard" or "premium"
  std::string_view currency;      // "CNY" or "USD"
  double output_per_m = 0.0;
  double input_per_m = 0.0;       // 0.0 in records that give only cache tiers
  std::optional<double> input_cache_hit_per_m;
  std::optional<double> input_cache_miss_per_m;
  std::string_view source_url;
  std::string_view source_label;  // shown after every formula text
  std::string_view verified_date; // "2026-06-04"
  bool needs_user_config = false;
  std::span<const std::string_view> aliases;  // further exact names of the record

  // Both cache tiers are present.
  constexpr bool has_cache_tiers() const {
    return input_cache_hit_per_m.has_value() && input_cache_miss_per_m.has_value();
  }
  // The cache-miss price when present, else the flat input price.
  constexpr double effective_input_miss() const {
    return input_cache_miss_per_m.value_or(input_per_m);
  }
};

// One name of the alias index and the id it resolves to.
struct AliasEntry {
  std::string_view name;
  std::string_view model_id;
};

// The 71 official records, in registry order.
extern const std::span<const PriceSpec> OFFICIAL_PRICES;
// Records whose price the user must supply (`needs_user_config`); empty.
extern const std::span<const PriceSpec> USER_CONFIG_MODELS;
// OFFICIAL_PRICES followed by the ids of USER_CONFIG_MODELS not already
// present; an id in both keeps its official position and takes the
// user-config record. Its order is the tie-break order of model resolution
// and the listing order of the settings price list.
extern const std::span<const PriceSpec> ALL_REGISTRY;
// Every lower-cased id and alias of ALL_REGISTRY with the id it resolves to
// (a later record's name replaces an earlier one), sorted by name. 81 names.
extern const std::span<const AliasEntry> ALIAS_INDEX;

// The record of ALL_REGISTRY whose id is exactly `model_id`, or nullptr.
const PriceSpec* find_registry_record(std::string_view model_id);

// The registry id for a logged model name, or nullopt. The name is trimmed
// and lower-cased; exact ids and aliases win; otherwise the longest id that
// occurs inside the name or contains it (first in registry order on a tie).
// Pure; never fails. The returned view points into the constant table.
std::optional<std::string_view> resolve_model_id(std::optional<std::string_view> model_name);

// resolve_model_id, then the record under that id; nullptr when the name
// does not resolve.
const PriceSpec* get_price_spec(std::optional<std::string_view> model_name);

}  // namespace abacor
