#pragma once
// Prices the user sets for any model name found in the data
// (user_model_prices), keyed on the normalised name (model_names.h). The
// bill-level estimate prices such a name with its user price first; the log
// estimate of the registry is not changed by them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

struct UserModelPrice {
  std::string model;  // normalised name
  std::string currency = "CNY";  // "CNY" or "USD"
  double input_per_m = 0.0;
  std::optional<double> cache_read_per_m;   // null: reads billed as input
  std::optional<double> cache_write_per_m;  // null: writes billed as input
  double output_per_m = 0.0;
  std::string source_note;
  std::string updated_at;

  // model, currency, input_per_m, cache_read_per_m, cache_write_per_m,
  // output_per_m, source_note, updated_at.
  Json to_json() const;
  bool operator==(const UserModelPrice&) const = default;
};

// Every user price by normalised name, read on `db`; throws on store errors.
std::map<std::string, UserModelPrice, std::less<>> read_user_prices(Db& db);

// Upserts the price of `price.model` (normalised by the caller), with
// updated_at now; on its own connection when `conn` is null (committed).
void save_user_price(const UserModelPrice& price, Db* conn = nullptr);

// Deletes the user price of the normalised name; true when one was deleted.
bool delete_user_price(std::string_view model, Db* conn = nullptr);

}  // namespace abacor
