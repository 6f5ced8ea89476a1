#pragma once
// The price catalogue: list prices of the models people use, as the vendors
// bill them, one row per model and period (price_catalogue.json in this
// folder, built into the executable). Beside the official registry
// (price_registry.h), whose records and resolution the log estimate keeps,
// the catalogue is what the bill-level estimate prices a call with: matched
// by the normalised name exactly (model_names.h), at the call's own time,
// with cache reads and writes at their own rates, per-request tiers and
// time-of-day prices.
//
// The rows are read once, on first use; a catalogue that does not parse
// (a build from a broken data file) is logged and treated as empty. Any
// thread may read them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/store/bill_rollup.h"
#include "abacor/util/json.h"

namespace abacor {

// Prices per million tokens in the row's currency. A missing cache-read
// price bills reads as input; a missing 5-minute write price bills writes
// as input; a missing 1-hour price bills 1-hour writes as 5-minute ones.
struct CataloguePrices {
  double input = 0.0;
  std::optional<double> cache_read;
  std::optional<double> cache_write_5m;
  std::optional<double> cache_write_1h;
  double output = 0.0;

  double read_price() const { return cache_read.value_or(input); }
  double write_5m_price() const { return cache_write_5m.value_or(input); }
  double write_1h_price() const { return cache_write_1h.value_or(write_5m_price()); }
  bool operator==(const CataloguePrices&) const = default;
};

struct CatalogueTier {
  std::int64_t above = 0;  // one of TIER_THRESHOLDS
  CataloguePrices prices;
  bool operator==(const CatalogueTier&) const = default;
};

struct CatalogueRow {
  std::vector<std::string> names;  // normalised names matched exactly
  std::string display_name;
  std::string vendor;
  std::string region;    // "domestic" or "international"
  std::string currency;  // "USD" or "CNY"
  CataloguePrices prices;
  std::vector<CatalogueTier> tiers;  // ascending by `above`
  bool tier_counts_cache = false;    // the threshold counts cache reads and writes
  // Prices outside the vendor's peak hours ("beijing_weekday_peak": Beijing
  // time Monday to Friday 09:00-12:00 and 14:00-18:00 are peak); cache
  // writes keep the row's prices.
  std::optional<CataloguePrices> off_peak;
  std::string off_peak_schedule;
  std::optional<std::int64_t> effective_from;  // Unix seconds, inclusive
  std::optional<std::int64_t> effective_to;    // Unix seconds, exclusive
  bool input_includes_cache = false;  // the vendor's API counts cached input in its input
  std::string status;                 // "V" vendor page, "T" maintained table, "S" secondary
  std::string source_label;
  std::string source_url;
  std::string checked;  // "YYYY-MM-DD"

  // Whether the row's period holds the instant `t` (Unix seconds).
  bool valid_at(std::int64_t t) const;
  // The prices of a call at `t` (nullopt: undated, base prices) whose tier
  // input exceeded `bracket` of TIER_THRESHOLDS (store/bill_rollup.h).
  CataloguePrices prices_for(std::optional<std::int64_t> t, int bracket) const;
  // Whether `t` falls in the row's peak hours (always true without off-peak prices).
  bool peak_at(std::int64_t t) const;
  // The shape of the row for the API: names, vendor, prices, tiers, period, source.
  Json to_json() const;
};

// Every row, in the file's order.
std::span<const CatalogueRow> price_catalogue();

// Parses catalogue text (the embedded file, or a test's); throws
// std::runtime_error naming the row and field at the first fault.
std::vector<CatalogueRow> parse_price_catalogue(std::string_view json_text);

// The row that prices the normalised name `name` at `t` (Unix seconds): the
// one whose period holds `t`, else the one whose period is nearest; with `t`
// unknown, its latest row (the one with the latest start). Nullptr when the
// catalogue has no row of that name.
const CatalogueRow* find_catalogue_row(std::string_view name, std::optional<std::int64_t> t);

// The latest row of the normalised name, whatever its period: the suggestion
// offered when the user prices a model by hand.
const CatalogueRow* latest_catalogue_row(std::string_view name);

// For a normalised name the catalogue does not list, its latest row of the
// longest listed name that the name begins with, followed by '-', '.' or '@'
// ("gpt-5-codex-high" → "gpt-5-codex"): a suggestion for the user to
// confirm, never a price applied unasked. Nullptr when none.
const CatalogueRow* similar_catalogue_row(std::string_view name);

// Unix seconds of "YYYY-MM-DDTHH:MM:SSZ", "YYYY-MM-DD HH:MM:SS" or the
// rollups' hour key "YYYY-MM-DD HH"; nullopt for anything else.
std::optional<std::int64_t> unix_seconds_of(std::string_view utc_text);

}  // namespace abacor
