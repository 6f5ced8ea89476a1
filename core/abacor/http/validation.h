#pragma once
// Request validation. A Validator collects every failing field of a request
// (query parameters and JSON body fields) and check() refuses the request
// with 422 and a `detail` list naming each one:
//   {"detail": [{"loc": ["query", "days"], "msg": "...", "type": "..."}]}
// Getters return the field's value, or its default when it failed, so a
// handler reads all fields first and calls check() once before acting.

#include <cstdint>
#include <optional>
#include <string>

#include "abacor/http/message.h"

#include "abacor/util/json.h"

namespace abacor::http {

struct Bounds {
  std::optional<double> ge{}, gt{}, le{}, lt{};
};

class Validator {
 public:
  explicit Validator(const Request& req) : req_(req) {}

  // Query parameters.
  std::int64_t query_int(const std::string& name, std::int64_t fallback, Bounds bounds = {});
  double query_number(const std::string& name, double fallback, Bounds bounds = {});
  std::optional<std::string> query_string(const std::string& name);
  std::string query_string(const std::string& name, const std::string& fallback);

  // JSON body. A body that is not a JSON object fails as a whole.
  const Json& body();
  bool body_has(const std::string& name);
  double body_number(const std::string& name, std::optional<double> fallback, Bounds bounds = {});
  std::optional<double> body_optional_number(const std::string& name, Bounds bounds = {});
  std::int64_t body_int(const std::string& name, std::optional<std::int64_t> fallback,
                        Bounds bounds = {});
  std::string body_string(const std::string& name, std::optional<std::string> fallback);
  std::optional<std::string> body_optional_string(const std::string& name);
  bool body_bool(const std::string& name, std::optional<bool> fallback);
  // The raw field (object, array...) or nullopt when absent/null.
  std::optional<Json> body_value(const std::string& name);

  void fail(const std::string& where, const std::string& name, const std::string& msg,
            const std::string& type);
  bool ok() const { return errors_.empty(); }
  // Throws HttpError(422) listing the failures, if any.
  void check() const;

 private:
  bool check_bounds(const std::string& where, const std::string& name, double v,
                    const Bounds& b);
  const Request& req_;
  std::optional<Json> body_;
  Json errors_ = Json::array();
};

}  // namespace abacor::http
