/*
 * Stores and reads the user's price overrides, one row per model id. The read_ functions work on a
 * connection the caller holds and throw on failure; get_pricing_override and
 * list_pricing_overrides open their own, log the error and return an empty result. Saving and
 * deleting let errors through, so a failed change is not mistaken for a finished one.
 */
#include "abacor/pricing/overrides.h"

#include <stdexcept>

#include "abacor/log.h"
#include "abacor/store/rows.h"
#include "abacor/util/time.h"

namespace abacor {

namespace {

// Both SELECT statements share this list, and override_from_row reads it by position: a column
// moved or inserted here shifts the indexes 0 to 7 there.
constexpr const char* OVERRIDE_COLUMNS =
    "model_id, currency, input_per_m, output_per_m, input_cache_hit_per_m, "
    "input_cache_miss_per_m, source_note, updated_at";

// The statement must already stand on a row, so callers check executeStep() first.
PricingOverride override_from_row(SQLite::Statement& q) {
  PricingOverride o;
  o.model_id = q.getColumn(0).getString();
  o.currency = q.getColumn(1).getString();
  o.input_per_m = column_real(q, 2);
  o.output_per_m = column_real(q, 3);
  o.input_cache_hit_per_m = column_real(q, 4);
  o.input_cache_miss_per_m = column_real(q, 5);
  o.source_note = column_text(q, 6);
  o.updated_at = column_text(q, 7);
  return o;
}

// Absent and null both mean no override for this price. Numbers pass unchecked, 0 included, and
// text such as "1.5" throws.
std::optional<double> override_price(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  throw std::invalid_argument(std::string("override price ") + key + " must be a number");
}

}  // namespace

std::optional<PricingOverride> read_pricing_override(Db& db, const std::string& model_id) {
  SQLite::Statement q(db, std::string("SELECT ") + OVERRIDE_COLUMNS +
                              " FROM pricing_overrides WHERE model_id = ?");
  q.bind(1, model_id);
  if (!q.executeStep()) return std::nullopt;
  return override_from_row(q);
}

std::map<std::string, PricingOverride, std::less<>> read_pricing_overrides(Db& db) {
  std::map<std::string, PricingOverride, std::less<>> out;
  SQLite::Statement q(db, std::string("SELECT ") + OVERRIDE_COLUMNS + " FROM pricing_overrides");
  while (q.executeStep()) {
    auto o = override_from_row(q);
    // A copy, since the map key and the model_id inside the value both need the text; moving it
    // out of the row would leave the value without its id.
    auto id = o.model_id;
    out.emplace(std::move(id), std::move(o));
  }
  return out;
}

Json PricingOverride::to_json() const {
  return Json{{"model_id", model_id},
              {"currency", currency},
              {"input_per_m", json_or_null(input_per_m)},
              {"output_per_m", json_or_null(output_per_m)},
              {"input_cache_hit_per_m", json_or_null(input_cache_hit_per_m)},
              {"input_cache_miss_per_m", json_or_null(input_cache_miss_per_m)},
              {"source_note", json_or_null(source_note)},
              {"updated_at", json_or_null(updated_at)}};
}

std::optional<PricingOverride> get_pricing_override(const std::string& model_id) {
  try {
    Db db = get_db();
    return read_pricing_override(db, model_id);
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("pricing override unreadable: {}", e.what());
    return std::nullopt;
  }
}

std::map<std::string, PricingOverride> list_pricing_overrides() {
  try {
    Db db = get_db();
    auto rows = read_pricing_overrides(db);
    // The two map types differ in their comparator, so the entries are carried over one by one:
    // the values are moved, the const keys copied.
    return {std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())};
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("pricing overrides unreadable: {}", e.what());
    return {};
  }
}

// Replaces the whole row: saving only an output price sets an input price stored earlier back to
// null.
void save_pricing_override(const std::string& model_id, const Json& data) {
  // A null currency is stored as "CNY" like an absent one: the column holds
  // no null, and every consumer reads the currency as a text.
  std::string currency = "CNY";
  if (data.contains("currency") && data["currency"].is_string()) {
    currency = data["currency"].get<std::string>();
  }
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO pricing_overrides (model_id, currency, input_per_m, "
                      "output_per_m, input_cache_hit_per_m, input_cache_miss_per_m, source_note, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(model_id) DO UPDATE "
                      "SET currency = excluded.currency, input_per_m = excluded.input_per_m, "
                      "output_per_m = excluded.output_per_m, "
                      "input_cache_hit_per_m = excluded.input_cache_hit_per_m, "
                      "input_cache_miss_per_m = excluded.input_cache_miss_per_m, "
                      "source_note = excluded.source_note, updated_at = excluded.updated_at");
  q.bind(1, model_id);
  q.bind(2, currency);
  int i = 3;
  // The keys must stay in the column order of the INSERT, as they fill parameters 3 to 6 in turn.
  for (const char* key :
       {"input_per_m", "output_per_m", "input_cache_hit_per_m", "input_cache_miss_per_m"}) {
    // Throws on a value that is not a number; this happens before exec(), so the stored row stays
    // as it was.
    const auto price = override_price(data, key);
    if (price) {
      q.bind(i++, *price);
    } else {
      // With no value, bind stores NULL, which effective pricing reads as keeping the official
      // price.
      q.bind(i++);
    }
  }
  // Only a missing note gets the default text. A string is kept even when empty, and a null or any
  // other type is stored as NULL.
  if (!data.contains("source_note")) {
    q.bind(i++, std::string("用户填写"));
  } else if (data["source_note"].is_string()) {
    q.bind(i++, data["source_note"].get<std::string>());
  } else {
    q.bind(i++);
  }
  // The index has reached 8, the last parameter.
  q.bind(i, utc_now_z());
  q.exec();
}

// Once the row is gone, the next resolution finds no override and uses the registry prices again.
void delete_pricing_override(const std::string& model_id) {
  Db db = get_db();
  SQLite::Statement q(db, "DELETE FROM pricing_overrides WHERE model_id = ?");
  q.bind(1, model_id);
  q.exec();
}

}  // namespace abacor
