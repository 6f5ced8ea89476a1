/*
 * Keeps the user's time zone as text in the settings, parses it anew on each read, and resolves
 * periods in that zone.
 */
#include "abacor/store/time_zone_setting.h"

#include "abacor/store/kv_settings.h"
#include "abacor/util/time.h"

namespace abacor {

std::string time_zone_text(Db* conn) {
  std::string text = DEFAULT_TIME_ZONE;
  read_on_connection(conn, [&](Db& db) { text = get_setting(db, TIME_ZONE_KEY, DEFAULT_TIME_ZONE); });
  return text;
}

TimeZone user_time_zone(Db* conn) {
  return parse_time_zone(time_zone_text(conn)).value_or(TimeZone{});
}

std::optional<TimeZone> save_time_zone(const std::string& text) {
  // Parsing comes before the connection is opened, so refused text leaves the stored zone
  // untouched.
  const auto zone = parse_time_zone(text);
  if (!zone) return std::nullopt;
  Db db = get_db();
  WriteTransaction tx(db);
  // The text is stored as given, not the parsed zone, because user_time_zone parses it again.
  set_setting(db, TIME_ZONE_KEY, text);
  tx.commit();
  return zone;
}

std::optional<Period> user_period(const std::optional<std::string>& period,
                                  const std::optional<std::string>& since,
                                  const std::optional<std::string>& until, Db* conn) {
  // With no period asked for, this returns before the stored zone is read.
  if (!period && !since && !until) return std::nullopt;
  return resolve_period(period, since, until, user_time_zone(conn), now_utc());
}

Json period_json(const Period& period) {
  return Json{{"key", period.key},
              {"since", period.since},
              {"until", period.until},
              {"label", period.label()},
              {"time_zone", period.zone.label()}};
}

}  // namespace abacor
