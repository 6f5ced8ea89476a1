#pragma once
// The zone the user's calendar days are counted in: app_settings key
// `time_zone`, "local" (the machine's zone, also when unset) or a fixed
// offset such as "+08:00".

#include <optional>
#include <string>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor {

inline constexpr const char* TIME_ZONE_KEY = "time_zone";
inline constexpr const char* DEFAULT_TIME_ZONE = "local";

// The stored text, "local" when unset.
std::string time_zone_text(Db* conn = nullptr);

// The stored zone; the machine's zone when unset or when the stored text is
// not a zone (written around save_time_zone). Throws on store errors.
TimeZone user_time_zone(Db* conn = nullptr);

// Stores `text` as the user's zone and answers the zone it names, or
// nullopt (nothing stored) when parse_time_zone refuses it. Commits.
std::optional<TimeZone> save_time_zone(const std::string& text);

// The period named by `period` / `since` / `until` (resolve_period) in the
// stored zone at now_utc(): what the API's period parameters and the command
// line's options mean. Throws std::invalid_argument with a Chinese message
// for a bad value, store errors as they come.
std::optional<Period> user_period(const std::optional<std::string>& period,
                                  const std::optional<std::string>& since,
                                  const std::optional<std::string>& until, Db* conn = nullptr);

// A period as replies carry it: {key, since, until, label, time_zone} with
// the label of the zone its days are counted in.
Json period_json(const Period& period);

}  // namespace abacor
