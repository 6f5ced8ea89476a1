// Routes under /api/models: the model list and one model's detail, trend
// and lifecycle, the first three also of a period (period_query.h). Read
// only. The model in the path is the name as stored in events; after the
// server's own decoding of the path it is decoded once more, so that a name
// holding a slash is addressed with its slash encoded twice (%252F). The UI
// encodes every name twice.

#include <algorithm>
#include <string>

#include "abacor/api/period_query.h"
#include "abacor/api/routers.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/http/validation.h"
#include "abacor/util/url.h"
#include "abacor/views/models_view.h"

namespace abacor::api {

namespace {

std::string model_of(const http::Request& req) {
  return percent_decode(req.matches[1]);
}

http::HttpError no_data(const std::string& model) {
  return http::not_found("模型 '" + model + "' 无数据");
}

}  // namespace

void register_models_routes(http::Router& r) {
  r.get("", [](const http::Request& req) {
    http::Validator v(req);
    const auto search = v.query_string("search");
    const auto vendor = v.query_string("vendor");
    const std::string sort = v.query_string("sort", "tokens");
    if (std::find(std::begin(views::MODEL_SORTS), std::end(views::MODEL_SORTS), sort) ==
        std::end(views::MODEL_SORTS)) {
      v.fail("query", "sort", "value is not one of tokens, events, cost, name, last_seen",
             "value_error.const");
    }
    const std::int64_t limit = v.query_int("limit", 50, {.ge = 1, .le = 200});
    v.check();
    const auto period = period_of(req);
    return with_period(views::model_list(search, vendor, sort, limit, period ? &*period : nullptr),
                       period);
  });
  // The two suffixed routes first: a name may itself end in "/trend".
  r.get(R"(/(.+)/trend)", [](const http::Request& req) {
    http::Validator v(req);
    const std::int64_t days = v.query_int("days", 30, {.ge = 7, .le = 90});
    v.check();
    const auto period = period_of(req);
    if (!period) return views::model_trend(model_of(req), days);
    return with_period(views::model_trend(model_of(req), days, &*period, period->zone), period);
  });
  r.get(R"(/(.+)/lifecycle)", [](const http::Request& req) {
    const std::string model = model_of(req);
    auto found = views::model_lifecycle(model);
    if (!found) throw no_data(model);
    return std::move(*found);
  });
  r.get(R"(/(.+))", [](const http::Request& req) {
    const std::string model = model_of(req);
    const auto period = period_of(req);
    auto found = period ? views::model_detail(model, &*period, period->zone)
                        : views::model_detail(model);
    if (!found) throw no_data(model);
    return with_period(std::move(*found), period);
  });
}

}  // namespace abacor::api
