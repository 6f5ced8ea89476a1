#pragma once
// The period a view request names in its query: `period` (today, 7d, month,
// 30d, last_month, all) or `since` / `until` (the user's calendar days,
// inclusive), counted in the user's zone (store/time_zone_setting.h) at
// now_utc().

#include <optional>

#include "abacor/http/message.h"
#include "abacor/util/json.h"
#include "abacor/store/time_zone_setting.h"

namespace abacor::api {

// Nullopt when the query names none (or "all"): the route answers its
// all-time figures. Throws http::HttpError 422 with a Chinese `detail` for a
// bad value. Reads the zone from the store.
std::optional<Period> period_of(const http::Request& req);

// Adds `period` to `reply` (an object) when there is one; a reply that is an
// array is answered as it is.
Json with_period(Json reply, const std::optional<Period>& period);

}  // namespace abacor::api
