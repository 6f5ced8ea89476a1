#pragma once
// The waste-ratio multipliers of the diagnostics, stored in app_settings;
// their default texts apply while a key is absent.
#include <optional>
#include <string_view>
#include <utility>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// The waste ratios: short name, key in app_settings and default. The
// default's text (float_text: "0.3") is stored while a key is absent.
struct WasteRatioKey {
  std::string_view name;
  std::string_view key;
  double default_value;
};
inline constexpr WasteRatioKey WASTE_RATIO_KEYS[] = {
    {"high_freq", "waste.high_freq_ratio", 0.3},
    {"cache_miss", "waste.cache_miss_ratio", 0.8},
    {"large_output", "waste.large_output_ratio", 0.5},
};

struct WasteRatios {
  double high_freq_ratio = WASTE_RATIO_KEYS[0].default_value;
  double cache_miss_ratio = WASTE_RATIO_KEYS[1].default_value;
  double large_output_ratio = WASTE_RATIO_KEYS[2].default_value;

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

}  // namespace abacor
