// A request body as the routes validate it: parsed once, then read field by
// field; every outcome is a value or a 422, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "abacor/http/errors.h"
#include "abacor/http/message.h"
#include "abacor/http/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  abacor::http::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  abacor::http::Validator v(req);
  (void)v.body();
  (void)v.body_optional_number("rate", abacor::http::Bounds{.gt = 0.0});
  (void)v.body_int("retention_days", 90);
  (void)v.body_string("currency", std::string("CNY"));
  (void)v.body_bool("is_active", true);
  (void)v.body_value("vendor_budgets");
  try {
    v.check();
  } catch (const abacor::http::HttpError& e) {
    if (e.status != 422) std::abort();
  }
  return 0;
}
