// Routes under /api/pricing: the bill-level price of every model in the
// data, and the user's own prices for any of them.

#include <string>

#include "abacor/api/routers.h"
#include "abacor/http/errors.h"
#include "abacor/http/validation.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/util/period.h"
#include "abacor/util/time.h"
#include "abacor/views/bill_view.h"

namespace abacor::api {

namespace {

// The bound is inclusive, so a price of 0 is accepted.
constexpr http::Bounds NOT_NEGATIVE{.ge = 0.0};

// Reads the body without calling check(): the PUT handler adds its own currency test first, then
// checks everything on the same Validator. The input and output prices have no default and are
// required, while the cache prices may stay unset.
UserModelPrice read_price_body(http::Validator& v) {
  UserModelPrice p;
  p.currency = v.body_string("currency", std::string("CNY"));
  p.input_per_m = v.body_number("input_per_m", std::nullopt, NOT_NEGATIVE);
  p.cache_read_per_m = v.body_optional_number("cache_read_per_m", NOT_NEGATIVE);
  p.cache_write_per_m = v.body_optional_number("cache_write_per_m", NOT_NEGATIVE);
  p.output_per_m = v.body_number("output_per_m", std::nullopt, NOT_NEGATIVE);
  p.source_note = v.body_string("source_note", std::string());
  return p;
}

}  // namespace

void register_bill_pricing_routes(http::Router& r) {
  r.get("/models", [](const http::Request&) { return views::bill_models_reply(); });
  // Per day of a period (this month when none is named).
  r.get("/daily", [](const http::Request& req) {
    http::Validator v(req);
    const std::string by = v.query_string("by", std::string("source"));
    if (by != "source" && by != "vendor") v.fail("query", "by", "分组方式只能是 source（按工具）或 vendor（按厂商）", "value_error");
    const auto period_text = v.query_string("period"), since = v.query_string("since"), until = v.query_string("until");
    v.check();
    // Read once, so that the period's limits and the days of the reply are counted in the same
    // zone.
    const TimeZone zone = user_time_zone();
    std::optional<Period> period;
    try {
      // "month" stands in only when all three texts are absent. With since alone, period_text is
      // passed on empty, so the month does not compete with the dates given.
      period = resolve_period(period_text || since || until ? period_text : std::optional<std::string>("month"), since,
                              until, zone, now_utc());
    } catch (const std::invalid_argument& e) {
      throw http::HttpError(422, e.what());
    }
    // "all": the last 90 days, a chart's worth.
    if (!period) period = resolve_period(std::nullopt, zone.local_date(std::chrono::duration_cast<std::chrono::seconds>(
                                                           (now_utc() - std::chrono::hours(24 * 89)).time_since_epoch())
                                                           .count()),
                                         std::nullopt, zone, now_utc());
    // The period is set on every path here, so it can be dereferenced. For "all" it starts 89 days
    // before now, which together with today makes 90 days: on 31 March of a common year it starts
    // on 1 January.
    return views::bill_daily_reply(*period, zone, by);
  });
  // The model travels in the body: names such as "openrouter/z-ai/glm-4.7"
  // hold slashes.
  r.put("/user-prices", [](const http::Request& req) {
    http::Validator v(req);
    const std::string model = v.body_string("model", std::nullopt);
    UserModelPrice price = read_price_body(v);
    // An omitted currency has already become CNY and passes. The comparison is exact, so "usd" in
    // lower case is refused.
    if (price.currency != "CNY" && price.currency != "USD") v.fail("body", "currency", "币种只能是 CNY 或 USD", "value_error");
    v.check();
    const Json result = views::save_user_model_price(model, std::move(price));
    // A refusal by the save comes back as ok = false with an error text, not as an exception, and
    // is answered as not found.
    if (!result["ok"].get<bool>()) throw http::not_found(result["error"].get<std::string>());
    return result;
  });
  r.del("/user-prices", [](const http::Request& req) {
    http::Validator v(req);
    const std::string model = v.query_string("model", std::string());
    // The empty default lets one test cover both an absent model and an empty one.
    if (model.empty()) v.fail("query", "model", "请给出模型名称", "missing");
    v.check();
    return views::delete_user_model_price(model);
  });
  r.post("/adopt-suggestions", [](const http::Request&) { return views::adopt_price_suggestions(); });
}

}  // namespace abacor::api
