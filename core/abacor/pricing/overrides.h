#pragma once
// Per-model price overrides the user enters (pricing_overrides). A null
// price keeps the official value.
#include <map>
#include <optional>
#include <string>
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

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

// Every override of the store by model_id, read on `db`; throws on store errors.
std::map<std::string, PricingOverride, std::less<>> read_pricing_overrides(Db& db);

// The override of exactly `model_id` read on `db`; throws on store errors.
std::optional<PricingOverride> read_pricing_override(Db& db, const std::string& model_id);

}  // namespace abacor
