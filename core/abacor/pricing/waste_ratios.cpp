/*
 * Keeps the three multipliers as texts in app_settings, finding each key and default through its
 * short name in WASTE_RATIO_KEYS. Setting ratios, or reading them on a caller's connection, first
 * fills absent or empty keys with their defaults, so the later steps find a text under each key.
 * Reading without a connection writes nothing and substitutes the defaults in memory.
 */
#include "abacor/pricing/waste_ratios.h"

#include <stdexcept>
#include <string>

#include "abacor/store/kv_settings.h"
#include "abacor/util/numbers.h"
#include "abacor/util/text.h"

namespace abacor {

namespace {

// The names come from code, not from users, so an unknown one is a programming error and throws.
// The reference points into the constant table and does not expire.
const WasteRatioKey& waste_ratio(std::string_view short_name) {
  for (const auto& r : WASTE_RATIO_KEYS) {
    if (r.name == short_name) return r;
  }
  throw std::logic_error("unknown waste ratio");
}

// A non-empty text is left alone even if it is not a number; read_ratio reports that one. Repeated
// calls therefore do not reset a chosen ratio.
void ensure_waste_defaults_on(Db& db) {
  for (const auto& r : WASTE_RATIO_KEYS) {
    const std::string key(r.key);
    const auto stored = get_kv(db, "app_settings", key);
    if (!stored || stored->empty()) set_setting(db, key, float_text(r.default_value));
  }
}

// The stored ratio; its default while the key is absent or empty.
double read_ratio(Db& db, std::string_view short_name) {
  const WasteRatioKey& r = waste_ratio(short_name);
  const std::string key(r.key);
  const std::string text = get_setting(db, key);
  if (text.empty()) return r.default_value;
  const auto value = parse_real(text);
  if (!value) throw std::invalid_argument("stored " + key + " is not a number: " + text);
  return *value;
}

}  // namespace

Json WasteRatios::to_json() const {
  return Json{{"high_freq_ratio", high_freq_ratio},
              {"cache_miss_ratio", cache_miss_ratio},
              {"large_output_ratio", large_output_ratio}};
}

void ensure_waste_ratio_defaults(Db* conn) {
  run_on_connection(conn, [](Db& db) { ensure_waste_defaults_on(db); });
}

WasteRatios get_waste_ratios(Db* conn) {
  auto read = [](Db& db) {
    WasteRatios r;
    r.high_freq_ratio = read_ratio(db, "high_freq");
    r.cache_miss_ratio = read_ratio(db, "cache_miss");
    r.large_output_ratio = read_ratio(db, "large_output");
    return r;
  };
  if (conn) {
    ensure_waste_defaults_on(*conn);
    return read(*conn);
  }
  // On its own connection the defaults would not be kept (nothing commits
  // them), so reading them in place of absent keys gives the same figures
  // without taking the write lock.
  Db db = get_db();
  return read(db);
}

void set_waste_ratios(std::optional<double> high_freq_ratio, std::optional<double> cache_miss_ratio,
                      std::optional<double> large_output_ratio, Db* conn) {
  run_on_connection(conn, [&](Db& db) {
    ensure_waste_defaults_on(db);
    const std::pair<const char*, std::optional<double>> given[] = {
        {"high_freq", high_freq_ratio},
        {"cache_miss", cache_miss_ratio},
        {"large_output", large_output_ratio}};
    for (const auto& [name, value] : given) {
      // An empty optional leaves the stored ratio unchanged, while a given 0.0 is stored like any
      // other number.
      if (value) set_setting(db, std::string(waste_ratio(name).key), float_text(*value));
    }
  });
}

}  // namespace abacor
