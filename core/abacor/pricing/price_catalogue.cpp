/*
 * Turns the embedded catalogue text into checked rows and an index by name, then answers which row
 * and which prices apply to a call. The first lookup builds both through catalogue(), and later
 * calls share that constant data. A caller normalises the model name, finds a row by name and
 * time, and asks that row for prices by time and tier bracket. Parsing is strict because the
 * pricing code relies on what it checked: known thresholds, ascending tiers and one off-peak
 * schedule.
 */
#include "abacor/pricing/price_catalogue.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <unordered_map>

#include "abacor/log.h"
#include "abacor/util/time.h"

namespace abacor {

// Stays outside the unnamed namespace: declared inside it, the name would have internal linkage
// and could not refer to a definition in another translation unit.
extern const std::string_view PRICE_CATALOGUE_JSON;

namespace {

constexpr std::int64_t DAY = 86'400;
// A fixed offset is enough because Beijing time has no daylight saving.
constexpr std::int64_t BEIJING_OFFSET = 8 * 3'600;

// Reads exactly `n` digits from `at`; a sign, a blank or text that is too short gives nullopt.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

[[noreturn]] void fault(std::size_t row, const std::string& what) {
  throw std::runtime_error("price catalogue row " + std::to_string(row) + ": " + what);
}

// The reference points into `row`, so it lasts only as long as the parsed document. A key holding
// null counts as present.
const Json& member(const Json& row, std::size_t index, const char* key) {
  const auto it = row.find(key);
  if (it == row.end()) fault(index, std::string("missing ") + key);
  return *it;
}

std::string text_member(const Json& row, std::size_t index, const char* key) {
  const Json& v = member(row, index, key);
  if (!v.is_string()) fault(index, std::string(key) + " is not text");
  return v.get<std::string>();
}

// Zero is a valid price; negative numbers are faults.
double price_member(const Json& row, std::size_t index, const char* key) {
  const Json& v = member(row, index, key);
  if (!v.is_number() || v.get<double>() < 0) fault(index, std::string(key) + " is not a price");
  return v.get<double>();
}

// Missing and null both mean no price of its own, but a present value must pass the same check as
// a required one, so a price written as text stops the parse.
std::optional<double> optional_price(const Json& row, std::size_t index, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return price_member(row, index, key);
}

CataloguePrices prices_of(const Json& j, std::size_t index) {
  CataloguePrices p;
  p.input = price_member(j, index, "input");
  p.cache_read = optional_price(j, index, "cache_read");
  p.cache_write_5m = optional_price(j, index, "cache_write_5m");
  p.cache_write_1h = optional_price(j, index, "cache_write_1h");
  p.output = price_member(j, index, "output");
  return p;
}

// The key must be present even for an open-ended period, which is written as null.
std::optional<std::int64_t> instant_member(const Json& row, std::size_t index, const char* key) {
  const Json& v = member(row, index, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) fault(index, std::string(key) + " is not text");
  const auto t = unix_seconds_of(v.get<std::string>());
  if (!t) fault(index, std::string(key) + " is not a UTC instant");
  return t;
}

Json prices_json(const CataloguePrices& p) {
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
  return Json{{"input", p.input},
              {"cache_read", opt(p.cache_read)},
              {"cache_write_5m", opt(p.cache_write_5m)},
              {"cache_write_1h", opt(p.cache_write_1h)},
              {"output", p.output}};
}

std::string instant_text(std::optional<std::int64_t> t) {
  return t ? utc_z_text(TimePoint{std::chrono::seconds{*t}}) : std::string();
}

// `by_name` points at elements of `rows`, so `rows` must not grow or be copied apart from it once
// indexed. Moving the struct keeps the vector's buffer and so the pointers.
struct Catalogue {
  std::vector<CatalogueRow> rows;
  std::unordered_map<std::string, std::vector<const CatalogueRow*>> by_name;
};

// The static initialiser runs once, even when several threads call first. If parsing throws,
// `rows` is never assigned, so one bad row empties the whole catalogue and lookups by name return
// nullptr.
const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue out;
    try {
      out.rows = parse_price_catalogue(PRICE_CATALOGUE_JSON);
    } catch (const std::exception& e) {
      log::get("abacor.pricing")->error("price catalogue unreadable, bill-level prices fall back: {}", e.what());
    }
    for (const CatalogueRow& r : out.rows) {
      for (const std::string& n : r.names) out.by_name[n].push_back(&r);
    }
    return out;
  }();
  return c;
}

}  // namespace

std::optional<std::int64_t> unix_seconds_of(std::string_view s) {
  // YYYY-MM-DD, then 'T' or ' ', then HH, then optionally :MM:SS and 'Z'.
  if (s.size() < 13 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2);
  if (!y || !mo || !d || !h || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23) return std::nullopt;
  int mi = 0, se = 0;
  // With more than the hour present, minutes and seconds are both required: "2025-03-01 09"
  // passes, while "2025-03-01T09:30Z" and fractional seconds give nullopt.
  if (s.size() > 13) {
    std::string_view rest = s.substr(13);
    if (!rest.empty() && rest.back() == 'Z') rest.remove_suffix(1);
    if (rest.size() != 6 || rest[0] != ':' || rest[3] != ':') return std::nullopt;
    const auto m2 = digits(rest, 1, 2), s2 = digits(rest, 4, 2);
    if (!m2 || !s2 || *m2 > 59 || *s2 > 59) return std::nullopt;
    mi = *m2;
    se = *s2;
  }
  return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * DAY + *h * 3600 + mi * 60 +
         se;
}

// The end is exclusive, so a period may end at the instant the next begins without both holding
// it. A missing bound is open.
bool CatalogueRow::valid_at(std::int64_t t) const {
  return (!effective_from || t >= *effective_from) && (!effective_to || t < *effective_to);
}

bool CatalogueRow::peak_at(std::int64_t t) const {
  if (!off_peak) return true;
  const std::int64_t local = t + BEIJING_OFFSET;
  // Rounds down for instants before 1970 too: local = -1 gives day -1, where plain division would
  // give 0.
  const std::int64_t days = local >= 0 ? local / DAY : (local - DAY + 1) / DAY;
  // Day 0 gives 4, Thursday. For t = 90000 the local time is 118800, so the day is 1, the weekday
  // 5 and the hour 9: a Friday peak hour.
  const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday; 0 = Sunday
  if (weekday == 0 || weekday == 6) return false;
  const std::int64_t hour = (local - days * DAY) / 3600;
  return (hour >= 9 && hour < 12) || (hour >= 14 && hour < 18);
}

// Tiers ascend, so the last one that matches wins. A tier applies when its threshold's position is
// below `bracket`: bracket 0 keeps the base prices, and bracket 2 admits the thresholds at
// positions 0 and 1. Off-peak prices go on last and replace input, cache read and output whatever
// the tier, leaving the write prices chosen before.
CataloguePrices CatalogueRow::prices_for(std::optional<std::int64_t> t, int bracket) const {
  CataloguePrices p = prices;
  for (const CatalogueTier& tier : tiers) {
    const auto* at = std::find(std::begin(TIER_THRESHOLDS), std::end(TIER_THRESHOLDS), tier.above);
    if (bracket > static_cast<int>(at - std::begin(TIER_THRESHOLDS))) p = tier.prices;
  }
  if (off_peak && t && !peak_at(*t)) {
    p.input = off_peak->input;
    p.cache_read = off_peak->cache_read;
    p.output = off_peak->output;
  }
  return p;
}

// Open period ends and absent prices become null, which keeps an absent price distinct from a
// price of 0. A tier is its prices with `above` added to the same object.
Json CatalogueRow::to_json() const {
  Json tier_list = Json::array();
  for (const CatalogueTier& t : tiers) {
    Json j = prices_json(t.prices);
    j["above"] = t.above;
    tier_list.push_back(std::move(j));
  }
  return Json{{"names", names},
              {"display_name", display_name},
              {"vendor", vendor},
              {"region", region},
              {"currency", currency},
              {"prices", prices_json(prices)},
              {"tiers", std::move(tier_list)},
              {"tier_counts_cache", tier_counts_cache},
              {"off_peak", off_peak ? prices_json(*off_peak) : Json()},
              {"effective_from", effective_from ? Json(instant_text(effective_from)) : Json()},
              {"effective_to", effective_to ? Json(instant_text(effective_to)) : Json()},
              {"input_includes_cache", input_includes_cache},
              {"status", status},
              {"source_label", source_label},
              {"source_url", source_url},
              {"checked", checked}};
}

std::vector<CatalogueRow> parse_price_catalogue(std::string_view json_text) {
  const auto doc = parse_json(json_text);
  if (!doc || !doc->is_object() || !doc->contains("rows") || !(*doc)["rows"].is_array()) {
    throw std::runtime_error("price catalogue: not an object with rows");
  }
  std::vector<CatalogueRow> rows;
  std::size_t index = 0;
  for (const Json& j : (*doc)["rows"]) {
    // Counted before any check, so fault messages number rows from 1.
    ++index;
    if (!j.is_object()) fault(index, "not an object");
    CatalogueRow r;
    const Json& names = member(j, index, "names");
    if (!names.is_array() || names.empty()) fault(index, "names is not a list");
    // Names are stored as written, so the data must already hold them in normalised form for exact
    // lookups to match.
    for (const Json& n : names) {
      if (!n.is_string() || n.get<std::string>().empty()) fault(index, "a name is not text");
      r.names.push_back(n.get<std::string>());
    }
    r.display_name = text_member(j, index, "display_name");
    r.vendor = text_member(j, index, "vendor");
    r.region = text_member(j, index, "region");
    r.currency = text_member(j, index, "currency");
    if (r.currency != "USD" && r.currency != "CNY") fault(index, "currency is neither USD nor CNY");
    r.prices = prices_of(j, index);
    const Json& tiers = member(j, index, "tiers");
    if (!tiers.is_array()) fault(index, "tiers is not a list");
    for (const Json& t : tiers) {
      if (!t.is_object()) fault(index, "a tier is not an object");
      CatalogueTier tier;
      const Json& above = member(t, index, "above");
      if (!above.is_number_integer()) fault(index, "a tier's start is not a whole number");
      tier.above = above.get<std::int64_t>();
      // prices_for compares positions in TIER_THRESHOLDS, so a start outside that list could not
      // be placed against a bracket.
      if (std::find(std::begin(TIER_THRESHOLDS), std::end(TIER_THRESHOLDS), tier.above) ==
          std::end(TIER_THRESHOLDS)) {
        fault(index, "a tier starts at " + std::to_string(tier.above) + ", not a known threshold");
      }
      // Equal starts are refused as well as descending ones, since prices_for lets the later tier
      // win.
      if (!r.tiers.empty() && r.tiers.back().above >= tier.above) fault(index, "tiers not ascending");
      tier.prices = prices_of(t, index);
      r.tiers.push_back(tier);
    }
    r.tier_counts_cache = text_member(j, index, "tier_input") == "with_cache";
    const Json& off = member(j, index, "off_peak");
    if (!off.is_null()) {
      if (!off.is_object()) fault(index, "off_peak is not an object");
      r.off_peak_schedule = text_member(off, index, "schedule");
      // peak_at has this one schedule's hours built in; any other name would be priced by the
      // wrong hours.
      if (r.off_peak_schedule != "beijing_weekday_peak") fault(index, "unknown off-peak schedule");
      CataloguePrices p;
      p.input = price_member(off, index, "input");
      p.cache_read = optional_price(off, index, "cache_read");
      p.output = price_member(off, index, "output");
      r.off_peak = p;
    }
    r.effective_from = instant_member(j, index, "effective_from");
    r.effective_to = instant_member(j, index, "effective_to");
    // Equal bounds are refused too: with an exclusive end, such a period holds no instant.
    if (r.effective_from && r.effective_to && *r.effective_from >= *r.effective_to) {
      fault(index, "period ends before it starts");
    }
    const Json& includes = member(j, index, "input_includes_cache");
    if (!includes.is_boolean()) fault(index, "input_includes_cache is not a flag");
    r.input_includes_cache = includes.get<bool>();
    r.status = text_member(j, index, "status");
    if (r.status != "V" && r.status != "T" && r.status != "S") fault(index, "status is not V, T or S");
    r.source_label = text_member(j, index, "source_label");
    r.source_url = text_member(j, index, "source_url");
    r.checked = text_member(j, index, "checked");
    rows.push_back(std::move(r));
  }
  return rows;
}

std::span<const CatalogueRow> price_catalogue() { return catalogue().rows; }

// When periods overlap, the first row in file order that holds `t` wins.
const CatalogueRow* find_catalogue_row(std::string_view name, std::optional<std::int64_t> t) {
  if (!t) return latest_catalogue_row(name);
  const auto& index = catalogue().by_name;
  const auto it = index.find(std::string(name));
  if (it == index.end()) return nullptr;
  // A call outside every period of its name (a clock set wrong, a name
  // still answered after its last listed day) takes the nearest period.
  const CatalogueRow* nearest = nullptr;
  std::int64_t nearest_gap = INT64_MAX;
  for (const CatalogueRow* r : it->second) {
    if (r->valid_at(*t)) return r;
    // The 1 added after an end reflects that the end is exclusive. With one period ending at 1000
    // and another starting at 1010, t = 1003 has gaps 4 and 7 and takes the earlier period.
    const std::int64_t gap = r->effective_from && *t < *r->effective_from ? *r->effective_from - *t
                             : r->effective_to ? *t - *r->effective_to + 1
                                               : INT64_MAX;
    if (gap < nearest_gap) {
      nearest_gap = gap;
      nearest = r;
    }
  }
  return nearest;
}

const CatalogueRow* latest_catalogue_row(std::string_view name) {
  const auto& index = catalogue().by_name;
  const auto it = index.find(std::string(name));
  if (it == index.end()) return nullptr;
  const CatalogueRow* best = nullptr;
  for (const CatalogueRow* r : it->second) {
    // A row without a start ranks as the oldest, and on equal starts the first in file order
    // stays.
    if (!best || r->effective_from.value_or(INT64_MIN) > best->effective_from.value_or(INT64_MIN)) best = r;
  }
  return best;
}

const CatalogueRow* similar_catalogue_row(std::string_view name) {
  const auto& index = catalogue().by_name;
  std::string_view best;
  for (const auto& [listed, rows] : index) {
    // Skipping names as long as `name` or longer keeps the index below in bounds and leaves out an
    // exact match. Skipping those no longer than `best` leaves the longest match, whatever order
    // the map yields.
    if (listed.size() >= name.size() || listed.size() <= best.size()) continue;
    const char next = name[listed.size()];
    // The separator check stops "gpt-5" from matching "gpt-50". `best` views a key of the static
    // index, so it outlives the loop.
    if ((next == '-' || next == '.' || next == '@') && name.substr(0, listed.size()) == listed) best = listed;
  }
  return best.empty() ? nullptr : latest_catalogue_row(best);
}

}  // namespace abacor
