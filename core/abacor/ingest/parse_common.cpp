/*
 * Brings timestamps, counts and cache figures from usage files into one shared form. A timestamp,
 * given as JSON or as a variant, is dispatched by type: text is tried against a few compiled
 * patterns by a backtracking matcher and then checked against the calendar, while numbers are
 * taken as Unix seconds or milliseconds. A timestamp that cannot be read comes back as text
 * instead of raising an error. The strict number helpers return an empty optional or a message and
 * leave the reaction to their caller, whereas the file checks throw.
 */
#include "abacor/ingest/parse_common.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <simdjson.h>

#include "abacor/util/time.h"

namespace abacor::ingest {

namespace {

// ---- Timestamp text forms -------------------------------------------------
// The forms are matched the way the strptime family does it: each numeric
// field accepts its widths in a fixed order of preference (two digits before
// one, "10" before "1"), a space stands for any run of white space, and the
// first way the pattern fits wins; text left over after that fit rejects the
// form rather than trying another fit. This matters for texts such as
// "2024-1-5 9:05:07", which these forms accept, and "2024-01-01 10:00:601",
// which they reject.

enum class Field { year, month, day, hour, minute, second, fraction, literal, space };

// One step of a compiled pattern; `literal` has a meaning only when `field` is Field::literal.
struct Element {
  Field field;
  char literal = 0;
};

// Parts that a form does not mention stay 0, as `micros` does in the forms without a fraction.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int micros = 0;
};

// Accepts ASCII digits only, whatever the locale, and is defined for negative `char` values, which
// std::isdigit is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Skips anything that is not a digit, which lets the day text " 5" give 5. The matcher passes at
// most six digits, so the int cannot overflow.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (is_digit(c)) v = v * 10 + (c - '0');
  }
  return v;
}

// The candidate texts of a numeric field at `pos`, in order of preference.
// Mirrors: month 1[0-2]|0[1-9]|[1-9]; day 3[01]|[12]\d|0[1-9]|[1-9]| [1-9];
// hour 2[0-3]|[01]\d|\d; minute [0-5]\d|\d; second 6[01]|[0-5]\d|\d.
std::vector<std::string_view> candidates(Field f, std::string_view s, std::size_t pos) {
  std::vector<std::string_view> out;
  // Reads past the end give a null character, which fails the digit tests below, so `two` is
  // offered only when both characters exist. `pos` itself must not exceed the size, or substr
  // throws.
  const auto at = [&](std::size_t i) { return pos + i < s.size() ? s[pos + i] : '\0'; };
  const char a = at(0), b = at(1);
  const auto two = s.substr(pos, 2);
  const auto one = s.substr(pos, 1);
  switch (f) {
    case Field::year:
      if (is_digit(a) && is_digit(b) && is_digit(at(2)) && is_digit(at(3))) {
        out.push_back(s.substr(pos, 4));
      }
      break;
    case Field::month:
      if (a == '1' && b >= '0' && b <= '2') out.push_back(two);
      if (a == '0' && b >= '1' && b <= '9') out.push_back(two);
      if (a >= '1' && a <= '9') out.push_back(one);
      break;
    case Field::day:
      if (a == '3' && (b == '0' || b == '1')) out.push_back(two);
      if ((a == '1' || a == '2') && is_digit(b)) out.push_back(two);
      if (a == '0' && b >= '1' && b <= '9') out.push_back(two);
      if (a >= '1' && a <= '9') out.push_back(one);
      // Lets a blank stand in for the leading zero, as in "2024-01- 5 10:00:00".
      if (a == ' ' && b >= '1' && b <= '9') out.push_back(two);
      break;
    case Field::hour:
      if (a == '2' && b >= '0' && b <= '3') out.push_back(two);
      if ((a == '0' || a == '1') && is_digit(b)) out.push_back(two);
      if (is_digit(a)) out.push_back(one);
      break;
    case Field::minute:
      if (a >= '0' && a <= '5' && is_digit(b)) out.push_back(two);
      if (is_digit(a)) out.push_back(one);
      break;
    case Field::second:
      // 60 and 61 fit the pattern here, but valid_date_time turns them down afterwards.
      if (a == '6' && (b == '0' || b == '1')) out.push_back(two);
      if (a >= '0' && a <= '5' && is_digit(b)) out.push_back(two);
      if (is_digit(a)) out.push_back(one);
      break;
    case Field::fraction: {
      std::size_t n = 0;
      while (n < 6 && is_digit(at(n))) ++n;
      // Longest first, at most six digits. A seventh digit stays unread and makes the whole form
      // fail.
      for (; n >= 1; --n) out.push_back(s.substr(pos, n));
      break;
    }
    case Field::space: {
      std::size_t n = 0;
      while (is_space(at(n))) ++n;
      for (; n >= 1; --n) out.push_back(s.substr(pos, n));
      break;
    }
    case Field::literal:
      break;
  }
  return out;
}

// Called for each candidate the matcher tries, so a later candidate simply overwrites what a
// failed one left.
void assign(Field f, std::string_view text, Fields& out) {
  switch (f) {
    case Field::year: out.year = digits_value(text); break;
    case Field::month: out.month = digits_value(text); break;
    case Field::day: out.day = digits_value(text); break;
    case Field::hour: out.hour = digits_value(text); break;
    case Field::minute: out.minute = digits_value(text); break;
    case Field::second: out.second = digits_value(text); break;
    case Field::fraction: {
      int v = digits_value(text);
      // Scales the digits to microseconds: "5" becomes 500000 and "123" becomes 123000.
      for (std::size_t i = text.size(); i < 6; ++i) v *= 10;
      out.micros = v;
      break;
    }
    default: break;
  }
}

// End position of the first fit of elements[i..] at `pos`, or npos.
std::size_t first_fit(const std::vector<Element>& elements, std::size_t i, std::string_view s,
                      std::size_t pos, Fields& out) {
  // Reaching the last element counts as a fit even if text remains; the caller must compare the
  // returned position with the text's size.
  if (i == elements.size()) return pos;
  const Element& e = elements[i];
  if (e.field == Field::literal) {
    if (pos < s.size() && s[pos] == e.literal) return first_fit(elements, i + 1, s, pos + 1, out);
    return std::string_view::npos;
  }
  for (std::string_view c : candidates(e.field, s, pos)) {
    // Stored before the rest is tried. On success `out` holds the values of the path that fitted;
    // on failure it may hold leftovers and must not be used.
    assign(e.field, c, out);
    const std::size_t end = first_fit(elements, i + 1, s, pos + c.size(), out);
    if (end != std::string_view::npos) return end;
  }
  return std::string_view::npos;
}

// A space becomes a run of white space, a percent sign with a known letter becomes a field, and an
// unknown letter is dropped together with its percent sign.
std::vector<Element> compile(std::string_view pattern) {
  std::vector<Element> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      switch (pattern[++i]) {
        case 'Y': out.push_back({Field::year}); break;
        case 'm': out.push_back({Field::month}); break;
        case 'd': out.push_back({Field::day}); break;
        case 'H': out.push_back({Field::hour}); break;
        case 'M': out.push_back({Field::minute}); break;
        case 'S': out.push_back({Field::second}); break;
        case 'f': out.push_back({Field::fraction}); break;
        default: break;
      }
    } else if (c == ' ') {
      out.push_back({Field::space});
    } else {
      out.push_back({Field::literal, c});
    }
  }
  return out;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date_time(const Fields& f) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes DAYS.
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  // February gets its 29th day here, so 2024-02-29 passes and 2023-02-29 does not.
  const int days = DAYS[f.month - 1] + (f.month == 2 && is_leap(f.year) ? 1 : 0);
  return f.day <= days && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// Expects fields that valid_date_time has accepted. The result carries no zone, and the fraction
// appears only when it is not zero: "2024-01-05T09:05:07" or "2024-01-05T09:05:07.500000".
std::string iso_text(const Fields& f) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day,
                        f.hour, f.minute, f.second);
  if (f.micros != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d", f.micros);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> parse_text_forms(std::string_view text) {
  // Compiled once, on the first call. The slash form that starts with the month reads 01/02/2024
  // as 2 January.
  static const std::vector<std::vector<Element>> FORMS = {
      compile("%Y-%m-%d %H:%M:%S"),
      compile("%Y-%m-%d %H:%M:%S.%f"),
      compile("%Y/%m/%d %H:%M:%S"),
      compile("%m/%d/%Y %H:%M:%S"),
  };
  for (const auto& form : FORMS) {
    // Fresh for each form, so values left by a failed match cannot leak into the next one.
    Fields f;
    if (first_fit(form, 0, text, 0, f) == text.size() && valid_date_time(f)) return iso_text(f);
  }
  return std::nullopt;
}

// ---- Unix times --------------------------------------------------------------

// Years 1 to 9999, the range a calendar date can be written in, as far as
// a TimePoint reaches (nanoseconds in libstdc++: years 1678 to 2261).
constexpr std::int64_t TIME_POINT_SECONDS =
    std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
// The second taken off TIME_POINT_SECONDS leaves room for the microseconds that local_text adds at
// the upper edge.
constexpr std::int64_t MIN_UNIX_SECONDS = std::max<std::int64_t>(-62135596800, -TIME_POINT_SECONDS);
constexpr std::int64_t MAX_UNIX_SECONDS = std::min<std::int64_t>(253402300799, TIME_POINT_SECONDS);

std::optional<std::string> local_text(std::int64_t seconds, std::int64_t micros) {
  // Must come before the conversion, which could overflow the clock's tick count for seconds
  // outside the range.
  if (seconds < MIN_UNIX_SECONDS || seconds > MAX_UNIX_SECONDS) return std::nullopt;
  const TimePoint t = std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
                      std::chrono::microseconds(micros);
  return local_naive_text(t);
}

// Zero counts as no time given and yields the present. Values above 10^12 are milliseconds:
// 1700000000123 splits into 1700000000 seconds and 123000 microseconds. Exactly 10^12 is still
// taken as seconds, lies out of range and comes back as its digits.
std::string unix_int_text(std::int64_t v) {
  if (v == 0) return local_now_naive();
  std::optional<std::string> out;
  if (v > 1000000000000) {
    out = local_text(v / 1000, (v % 1000) * 1000);
  } else {
    out = local_text(v, 0);
  }
  return out ? *out : std::to_string(v);
}

std::string unix_double_text(double v) {
  if (v == 0.0) return local_now_naive();
  double seconds = v > 1000000000000.0 ? v / 1000.0 : v;
  // The extra second on each side admits values that the rounding below may carry into range;
  // local_text makes the exact check. Testing first keeps NaN and infinities away from the integer
  // casts.
  if (std::isfinite(seconds) && seconds > static_cast<double>(MIN_UNIX_SECONDS) - 1 &&
      seconds < static_cast<double>(MAX_UNIX_SECONDS) + 1) {
    double whole = 0;
    const double frac = std::modf(seconds, &whole);
    // Rounding can reach a full second: 1.9999996 gives 1000000 microseconds, which become 2
    // seconds and 0. Negative times borrow instead: -1.5 splits into -1 and -500000, then becomes
    // -2 seconds and 500000, so the microseconds end up between 0 and 999999.
    double micros = std::nearbyint(frac * 1e6);  // ties to even
    if (micros >= 1e6) {
      whole += 1;
      micros -= 1e6;
    } else if (micros < 0) {
      whole -= 1;
      micros += 1e6;
    }
    if (auto out = local_text(static_cast<std::int64_t>(whole), static_cast<std::int64_t>(micros))) {
      return *out;
    }
  }
  return dump_json(Json(v));
}

std::string timestamp_text(std::string_view text) {
  if (text.empty()) return local_now_naive();
  // Any text with a capital T is taken to be in ISO form and returned unchanged, without a check.
  // Text that fits none of the forms is also returned as it stands.
  if (text.find('T') != std::string_view::npos) return std::string(text);
  if (auto parsed = parse_text_forms(text)) return *parsed;
  return std::string(text);
}

// The forgiving counterpart of the strict helpers: the text "12" counts 12, while "1.5", a boolean
// or null counts 0 and raises nothing.
double lenient_count(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto n = whole_number_text(v.get_ref<const std::string&>())) return static_cast<double>(*n);
  }
  return 0;
}

}  // namespace

void require_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code makes a missing path, a folder and a path that cannot be
  // examined all end in the same exception.
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError(path);
}

void require_utf8(std::string_view text, const std::filesystem::path& path) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    throw ParseError("not UTF-8 text: " + path.string());
  }
}

// An empty variant means the present. The view in the text case needs to live only for this call,
// because the result is a string of its own.
std::string parse_timestamp(const TimestampValue& ts) {
  struct Visitor {
    std::string operator()(std::monostate) const { return local_now_naive(); }
    std::string operator()(std::int64_t v) const { return unix_int_text(v); }
    std::string operator()(double v) const { return unix_double_text(v); }
    std::string operator()(std::string_view v) const { return timestamp_text(v); }
  };
  return std::visit(Visitor{}, ts);
}

std::string parse_timestamp(const Json& ts) {
  if (ts.is_null()) return parse_timestamp(TimestampValue{});
  if (ts.is_string()) return parse_timestamp(TimestampValue{std::string_view(ts.get_ref<const std::string&>())});
  if (ts.is_number_integer()) {
    // An unsigned value above the int64 maximum would turn negative in the cast below, so it takes
    // the floating-point route, where it is out of range and comes back as text.
    if (ts.is_number_unsigned() && ts.get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                              std::numeric_limits<std::int64_t>::max())) {
      return parse_timestamp(TimestampValue{ts.get<double>()});
    }
    return parse_timestamp(TimestampValue{ts.get<std::int64_t>()});
  }
  if (ts.is_number_float()) return parse_timestamp(TimestampValue{ts.get<double>()});
  // Booleans, arrays and objects are handled as their JSON text, so true gives "true".
  const std::string text = dump_json(ts);
  return parse_timestamp(TimestampValue{std::string_view(text)});
}

// Reads take precedence: 500 read and 20 written give 1, 0 read and 20 written give 2, and neither
// gives 0.
int detect_cache_hit(double cache_read_tokens, double cache_creation_tokens) {
  if (cache_read_tokens > 0) return 1;
  if (cache_creation_tokens > 0) return 2;
  return 0;
}

int detect_cache_hit(const Json& usage) {
  if (!usage.is_object() || usage.empty()) return 0;
  const auto count = [&](const char* key) {
    const auto it = usage.find(key);
    return it == usage.end() ? 0.0 : lenient_count(*it);
  };
  return detect_cache_hit(count("cache_read_input_tokens"), count("cache_creation_input_tokens"));
}

// Accepts white space around one optional sign and decimal digits, so " +42 " gives 42. Blank
// text, a lone sign, "1.0", "1e3" and values outside int64 give nothing.
std::optional<std::int64_t> whole_number_text(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  bool negative = false;
  if (text[b] == '+' || text[b] == '-') {
    negative = text[b] == '-';
    ++b;
  }
  if (b == e) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently and let an overlong
    // number pass as a small one.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (v > LIMIT + 1) return std::nullopt;
    // The smallest int64 has a magnitude one above the largest, so it cannot be made by negating a
    // positive int64 and is returned directly.
    return v == LIMIT + 1 ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(v);
  }
  if (v > LIMIT) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> whole_number_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Cuts toward zero: 12.9 gives 12 and -0.5 gives 0. The range is tested on the cut value, before
  // a cast that would be undefined outside it.
  const double t = std::trunc(value);
  // 2^63 is exactly representable; every double below it fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// An empty result means the count is acceptable; 0 and MAX_TOKEN_COUNT both are. `text` is quoted
// in the message as given, so it should be the value as the user wrote it.
std::string token_count_problem(std::string_view name, std::optional<std::int64_t> value,
                                std::string_view text) {
  const std::string label = name.empty() ? std::string("token 数") : std::string(name);
  if (!value) return label + " 不是整数：" + std::string(text);
  if (*value < 0 || *value > MAX_TOKEN_COUNT) {
    return label + " 超出范围（0 到 10^12）：" + std::string(text);
  }
  return {};
}

}  // namespace abacor::ingest
