#include "abacor/store/time_zone_setting.h"

#include "abacor/store/kv_settings.h"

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
  const auto zone = parse_time_zone(text);
  if (!zone) return std::nullopt;
  Db db = get_db();
  WriteTransaction tx(db);
  set_setting(db, TIME_ZONE_KEY, text);
  tx.commit();
  return zone;
}

}  // namespace abacor
