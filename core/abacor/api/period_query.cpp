/*
 * Reads the three period texts of a query into an optional Period, which a route uses for its
 * figures and then passes to with_period for the reply.
 */
#include "abacor/api/period_query.h"

#include <stdexcept>

#include "abacor/http/errors.h"
#include "abacor/http/validation.h"
#include "abacor/store/time_zone_setting.h"

namespace abacor::api {

std::optional<Period> period_of(const http::Request& req) {
  http::Validator v(req);
  const auto period = v.query_string("period");
  const auto since = v.query_string("since");
  const auto until = v.query_string("until");
  try {
    return user_period(period, since, until);
  } catch (const std::invalid_argument& e) {
    // Only invalid_argument becomes a 422; other exceptions pass through unchanged.
    throw http::HttpError(422, std::string(e.what()));
  }
}

Json with_period(Json reply, const std::optional<Period>& period) {
  if (period && reply.is_object()) reply["period"] = period_json(*period);
  return reply;
}

}  // namespace abacor::api
