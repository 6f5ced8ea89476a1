/*
 * Holds the helpers that readers of other programs' usage files build on: cutting text, reading
 * JSON whole or line by line, formatting times, reading loosely typed members and listing files.
 * The functions share no state. Many of them answer missing or malformed input with nothing, 0 or
 * a shorter list, so a reader can pass over it and go on.
 */
#include "abacor/ingest/foreign_files.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "abacor/ingest/parse_common.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

// Each byte that is not a UTF-8 continuation byte starts a character, and the cut falls in front
// of such a byte, so no character is split. With max_chars 2, "aéb" (bytes 61 C3 A9 62) is cut at
// index 3 and leaves "aé".
std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

// The cut can fall inside a string or an object, so a long value's text need not be valid JSON any
// more.
std::string raw_json_text(const Json& value) { return cut_chars(dump_json(value)); }

std::optional<Json> read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return parse_json(in);
}

void for_each_finished_line(const fs::path& path, std::uint64_t start_line,
                            const std::function<bool(std::uint64_t, std::string_view)>& visit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    // getline sets eof when the last line has no "\n": that line is unfinished.
    if (in.eof()) break;
    // Skipped and blank lines are counted too, so a number stays the line's place in the whole
    // file and can serve as a later start_line.
    ++number;
    if (number <= start_line) continue;
    const std::string_view text = trim(line);
    if (text.empty()) continue;
    if (!visit(number, text)) break;
  }
}

std::string utc_now_iso() { return utc_iso_micro_text(now_utc()); }

std::optional<std::string> utc_iso_from_epoch(double seconds) {
  using namespace std::chrono;
  // Years 1 to 9999, the years four digits write.
  constexpr std::int64_t MIN_MICROS = -62135596800 * std::int64_t{1000000};
  constexpr std::int64_t MAX_MICROS = 253402300800 * std::int64_t{1000000} - 1;
  // Must come before llround, whose result is unspecified for NaN or a value too large for it;
  // 1e12 seconds make 1e18 microseconds, which still fit in 64 bits.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return std::nullopt;
  const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  if (micros < MIN_MICROS || micros > MAX_MICROS) return std::nullopt;
  const sys_time<microseconds> t{microseconds{micros}};
  // floor rounds down before 1970 too, so the time of day is never negative: -1.5 seconds give
  // 1969-12-31 and 23:59:58.500000.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  if (const auto frac = hms.subseconds().count(); frac != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", static_cast<long long>(frac));
  }
  return std::string(buf, static_cast<std::size_t>(n)) + "+00:00";
}

// The result points into `obj` and is valid only while that object lives unchanged. The strings
// "0" and "false" are not empty, so they count as present.
const Json* truthy_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_boolean() && !it->get<bool>()) return nullptr;
  if (it->is_number() && it->get<double>() == 0) return nullptr;
  if ((it->is_string() || it->is_array() || it->is_object()) && it->empty()) return nullptr;
  return &*it;
}

std::string json_value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : dump_json(value);
}

std::int64_t token_count(const Json* value) {
  if (!value || !value->is_number()) return 0;
  std::optional<std::int64_t> n;
  // is_number_integer also holds for unsigned values, so these are tested first and compared
  // before the conversion, where a huge one could turn negative.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_TOKEN_COUNT)) n = value->get<std::int64_t>();
  } else if (value->is_number_integer()) {
    n = value->get<std::int64_t>();
  } else {
    n = whole_number_double(value->get<double>());
  }
  // Out of range, a count would be no count of tokens, and two of them
  // could overflow their sum.
  return n && *n >= 0 && *n <= MAX_TOKEN_COUNT ? *n : 0;
}

// A count of 0 or an unusable one does not end the search: for keys a and b, {"a": -5, "b": 7}
// gives 7.
std::int64_t first_token_count(const Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return 0;
  for (const auto key : keys) {
    const auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (const std::int64_t n = token_count(&*it); n != 0) return n;
  }
  return 0;
}

std::vector<fs::path> files_under(const fs::path& root, bool recursive,
                                  const std::function<bool(const std::string&)>& accept) {
  std::vector<fs::path> out;
  std::error_code ec;
  const auto take = [&](const fs::directory_entry& entry) {
    std::error_code e;
    // A failed file_size returns the largest value, which passes the size test, so the error is
    // checked after it.
    if (entry.is_regular_file(e) && accept(entry.path().filename().string()) && entry.file_size(e) > 2 && !e) {
      out.push_back(entry.path());
    }
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  }
  return out;
}

std::vector<fs::path> without_equivalents(std::vector<fs::path> paths) {
  std::vector<fs::path> out;
  for (fs::path& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    // A comparison that fails returns false, so both paths are kept.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const fs::path& kept) {
      std::error_code e;
      return fs::equivalent(kept, path, e);
    });
    if (!seen) out.push_back(std::move(path));
  }
  return out;
}

// Callers cannot tell an empty file from an unreadable one.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace abacor::ingest
