/*
 * Reads typed values from a request's query and JSON body, collecting every problem it finds
 * instead of stopping at the first. A reader that meets bad input records an error through fail
 * and still returns a placeholder, either the fallback or a zero-like value. Callers therefore
 * need to call check() after their reads and before acting on the values; it throws one 422
 * carrying the whole list. The body is parsed on first use and shared by the body readers.
 */
#include "abacor/http/validation.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "abacor/http/errors.h"
#include "abacor/util/numbers.h"

namespace abacor::http {

namespace {

// The whole text must be a number: from_chars skips no leading blanks, and "1.5kg" fails because
// ptr stops before the end. It does accept "inf" and "nan", which is why the finite test is
// needed.
std::optional<double> parse_number(const std::string& text) {
  double v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_int(const std::string& text) {
  std::int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a minus sign but no plus, so "+5" is read from the 5 on.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // "5.0" is refused because parsing stops at the dot, and a value beyond 64 bits is refused
  // through ec rather than saturated.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

void Validator::fail(const std::string& where, const std::string& name, const std::string& msg,
                     const std::string& type) {
  Json loc = Json::array({where});
  // An empty name marks an error about the body as a whole, giving the location ["body"] instead
  // of ["body", name].
  if (!name.empty()) loc.push_back(name);
  errors_.push_back(Json{{"loc", loc}, {"msg", msg}, {"type", type}});
}

void Validator::check() const {
  if (!errors_.empty()) throw HttpError(422, errors_);
}

// Stops at the first bound that fails, so a value adds at most one error here. With ge 1 and le
// 10, a value of 0 records the "greater than or equal" message and returns false. The comparisons
// are negated so that a NaN would fail any bound that is set.
bool Validator::check_bounds(const std::string& where, const std::string& name, double v,
                             const Bounds& b) {
  if (b.ge && !(v >= *b.ge)) {
    fail(where, name, "ensure this value is greater than or equal to " + float_text(*b.ge),
         "value_error.number.not_ge");
    return false;
  }
  if (b.gt && !(v > *b.gt)) {
    fail(where, name, "ensure this value is greater than " + float_text(*b.gt),
         "value_error.number.not_gt");
    return false;
  }
  if (b.le && !(v <= *b.le)) {
    fail(where, name, "ensure this value is less than or equal to " + float_text(*b.le),
         "value_error.number.not_le");
    return false;
  }
  if (b.lt && !(v < *b.lt)) {
    fail(where, name, "ensure this value is less than " + float_text(*b.lt),
         "value_error.number.not_lt");
    return false;
  }
  return true;
}

std::int64_t Validator::query_int(const std::string& name, std::int64_t fallback, Bounds bounds) {
  if (!req_.has_param(name)) return fallback;
  const auto v = parse_int(req_.get_param_value(name));
  if (!v) {
    fail("query", name, "value is not a valid integer", "type_error.integer");
    return fallback;
  }
  return check_bounds("query", name, static_cast<double>(*v), bounds) ? *v : fallback;
}

double Validator::query_number(const std::string& name, double fallback, Bounds bounds) {
  if (!req_.has_param(name)) return fallback;
  const auto v = parse_number(req_.get_param_value(name));
  if (!v) {
    fail("query", name, "value is not a valid float", "type_error.float");
    return fallback;
  }
  return check_bounds("query", name, *v, bounds) ? *v : fallback;
}

// Tells an absent parameter (nullopt) from one that is present but empty; the overload below uses
// its fallback only for an absent one.
std::optional<std::string> Validator::query_string(const std::string& name) {
  if (!req_.has_param(name)) return std::nullopt;
  return req_.get_param_value(name);
}

std::string Validator::query_string(const std::string& name, const std::string& fallback) {
  return req_.has_param(name) ? req_.get_param_value(name) : fallback;
}

// Keeps the parsed object in body_, so the parse happens once and a malformed body is reported
// once. An array or a bare value counts as malformed too.
const Json& Validator::body() {
  if (!body_) {
    std::optional<Json> parsed = parse_json(req_.body);
    if (!parsed || !parsed->is_object()) {
      fail("body", "", "value is not a valid JSON object", "type_error.dict");
      // The empty object lets later reads go on as if every field were absent, so required fields
      // add their own "field required" errors.
      parsed = Json::object();
    }
    body_ = std::move(*parsed);
  }
  return *body_;
}

// An explicit null counts as absent, the same rule the typed readers below apply.
bool Validator::body_has(const std::string& name) {
  const Json& b = body();
  return b.contains(name) && !b.at(name).is_null();
}

std::optional<Json> Validator::body_value(const std::string& name) {
  if (!body_has(name)) return std::nullopt;
  return body().at(name);
}

// An absent or null field is an error only when there is no fallback. Numeric text such as "2.5"
// is accepted like the number 2.5, but a boolean is not. After a type or bounds error the fallback
// is returned, or 0.0 without one.
double Validator::body_number(const std::string& name, std::optional<double> fallback,
                              Bounds bounds) {
  const Json& b = body();
  if (!b.contains(name) || b.at(name).is_null()) {
    if (!fallback) fail("body", name, "field required", "value_error.missing");
    return fallback.value_or(0.0);
  }
  const Json& v = b.at(name);
  double value = 0;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_string() && parse_number(v.get<std::string>())) {
    value = *parse_number(v.get<std::string>());
  } else {
    fail("body", name, "value is not a valid float", "type_error.float");
    return fallback.value_or(0.0);
  }
  return check_bounds("body", name, value, bounds) ? value : fallback.value_or(0.0);
}

std::optional<double> Validator::body_optional_number(const std::string& name, Bounds bounds) {
  if (!body_has(name)) return std::nullopt;
  // The field is known to be present, so 0.0 comes back as a substitute only after an error; the
  // result is then 0.0, not nullopt, and check() is what reveals the problem.
  const double v = body_number(name, 0.0, bounds);
  return v;
}

// Accepts whole numbers in several JSON forms: 3, 3.0 and "3" all give 3. 3.5 and "3.0" leave
// value empty and end in the type error.
std::int64_t Validator::body_int(const std::string& name, std::optional<std::int64_t> fallback,
                                 Bounds bounds) {
  const Json& b = body();
  if (!b.contains(name) || b.at(name).is_null()) {
    if (!fallback) fail("body", name, "field required", "value_error.missing");
    return fallback.value_or(0);
  }
  const Json& v = b.at(name);
  std::optional<std::int64_t> value;
  // Whole numbers beyond the 64-bit range saturate (the bounds then refuse
  // or the caller clamps them) instead of wrapping round.
  constexpr double TWO_63 = 9223372036854775808.0;
  // Must come before the is_number_integer test, which is also true for unsigned values;
  // 9223372036854775808 would not fit the signed read there.
  if (v.is_number_unsigned()) {
    value = v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                ? INT64_MAX
                : static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    value = v.get<std::int64_t>();
  } else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
    const double d = v.get<double>();
    // The two limits differ on purpose: 2^63 is one past INT64_MAX and must saturate, while -2^63
    // is exactly INT64_MIN and can be cast. Casting a double outside that range would be undefined
    // behaviour.
    value = d >= TWO_63 ? INT64_MAX : d < -TWO_63 ? INT64_MIN : static_cast<std::int64_t>(d);
  } else if (v.is_string()) {
    value = parse_int(v.get<std::string>());
  }
  if (!value) {
    fail("body", name, "value is not a valid integer", "type_error.integer");
    return fallback.value_or(0);
  }
  return check_bounds("body", name, static_cast<double>(*value), bounds) ? *value
                                                                        : fallback.value_or(0);
}

std::string Validator::body_string(const std::string& name, std::optional<std::string> fallback) {
  const Json& b = body();
  if (!b.contains(name) || b.at(name).is_null()) {
    if (!fallback) fail("body", name, "field required", "value_error.missing");
    return fallback.value_or("");
  }
  const Json& v = b.at(name);
  if (v.is_string()) return v.get<std::string>();
  // Numbers are taken as text, so 12 becomes "12"; booleans, arrays and objects reach the type
  // error below.
  if (v.is_number()) return v.is_number_integer() ? std::to_string(v.get<std::int64_t>())
                                                  : float_text(v.get<double>());
  fail("body", name, "str type expected", "type_error.str");
  return fallback.value_or("");
}

std::optional<std::string> Validator::body_optional_string(const std::string& name) {
  if (!body_has(name)) return std::nullopt;
  // The empty fallback is returned only for a value of the wrong type, together with a recorded
  // error.
  return body_string(name, std::string());
}

bool Validator::body_bool(const std::string& name, std::optional<bool> fallback) {
  const Json& b = body();
  if (!b.contains(name) || b.at(name).is_null()) {
    if (!fallback) fail("body", name, "field required", "value_error.missing");
    return fallback.value_or(false);
  }
  const Json& v = b.at(name);
  if (v.is_boolean()) return v.get<bool>();
  // Besides true and false, the integers 0 and 1 are accepted; 1.0 and the string "true" are
  // refused.
  if (v.is_number_integer() && (v.get<int>() == 0 || v.get<int>() == 1)) return v.get<int>() == 1;
  fail("body", name, "value could not be parsed to a boolean", "type_error.bool");
  return fallback.value_or(false);
}

}  // namespace abacor::http
