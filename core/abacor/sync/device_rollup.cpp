/*
 * Keeps token sums of imported events per device, hour, source, model, origin, cache hit and price
 * bracket, and reads them back for device-limited views. Two paths write the table:
 * DeviceRollupBatch sums new events in memory and adds them in commit(), while SQL triggers
 * correct the sums when a mapped event or its cache tokens change later. Both must derive the same
 * key for the same event, or a removal would hit another row than the addition did.
 * read_device_slice then groups the rows under the filter chosen by device_filter_of.
 */
#include "abacor/sync/device_rollup.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "abacor/sync/device.h"
#include "abacor/util/time.h"

namespace abacor::sync {

namespace {

// The upsert adding `sign` times the share of the event row `r` (a
// subquery with the columns of `events`) of an imported event, with its
// cache tokens as claude_cache_tokens holds them now. The keys follow
// DeviceRollupBatch::add.
std::string share_sql(const std::string& r, int sign) {
  const std::string sg = std::to_string(sign);
  std::string with_cache;
  for (std::string_view src : INPUT_WITH_CACHE_SOURCES) {
    if (!with_cache.empty()) with_cache += ", ";
    with_cache += '\'';
    with_cache += src;
    with_cache += '\'';
  }
  // A missing or negative input counts as 0 when picking the bracket, while the token sum further
  // down takes the value unclamped, just as add() does.
  const std::string input = "MAX(COALESCE(r.input_tokens, 0), 0)";
  const std::string prompt = "(CASE WHEN r.source IN (" + with_cache + ") THEN " + input + " ELSE " + input +
                             " + COALESCE(c.cache_read_tokens, 0) + COALESCE(c.cache_creation_tokens, 0) END)";
  // SQLite comparisons yield 0 or 1, so this counts the thresholds the prompt exceeds: past two of
  // them gives 0 + 1 + 1 = 2. It has to agree with tier_bracket, which add() uses.
  std::string bracket = "(0";
  for (std::int64_t t : TIER_THRESHOLDS) bracket += " + (" + prompt + " > " + std::to_string(t) + ")";
  bracket += ")";
  // The inner join yields no row for an event without a device; the left join lets one without
  // cache tokens through with zeros. A creation count that has no 5m figure goes wholly to the 5m
  // sum. SQLite's parser needs `WHERE true`, or it would take ON CONFLICT for a join condition.
  return "INSERT INTO sync_device_rollup (device_id, hour, source, model, model_null, data_origin, cache_hit, "
         "bracket, events, input_tokens, output_tokens, cache_read_tokens, write_5m_tokens, write_1h_tokens) "
         "SELECT d.device_id, COALESCE(strftime('%Y-%m-%d %H', r.timestamp), ''), COALESCE(r.source, ''), "
         "COALESCE(r.model, ''), r.model IS NULL, COALESCE(NULLIF(r.data_origin, ''), 'real'), "
         "COALESCE(r.cache_hit, 0), " + bracket + ", " + sg + ", " + sg + " * COALESCE(r.input_tokens, 0), " + sg +
         " * COALESCE(r.output_tokens, 0), " + sg + " * COALESCE(c.cache_read_tokens, 0), " + sg +
         " * COALESCE(c.cache_write_5m_tokens, c.cache_creation_tokens, 0), " + sg +
         " * COALESCE(c.cache_write_1h_tokens, 0) FROM " + r +
         " r JOIN sync_event_devices d ON d.event_id = r.id LEFT JOIN claude_cache_tokens c ON c.event_id = r.id "
         "WHERE true ON CONFLICT DO UPDATE SET events = events + excluded.events, "
         "input_tokens = input_tokens + excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens, "
         "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
         "write_5m_tokens = write_5m_tokens + excluded.write_5m_tokens, "
         "write_1h_tokens = write_1h_tokens + excluded.write_1h_tokens;";
}

// Turns a trigger's OLD or NEW into a one-row subquery with plain column names (OLD.id AS id), so
// that share_sql can read it like a row of events.
std::string row_of(const char* which) {
  std::string cols;
  for (const char* c : {"id", "source", "timestamp", "model", "input_tokens", "output_tokens", "cache_hit",
                        "data_origin"}) {
    cols += std::string(cols.empty() ? "" : ", ") + which + "." + c + " AS " + c;
  }
  return "(SELECT " + cols + ")";
}

// IF NOT EXISTS leaves a trigger already in the database as it is, so a changed body takes effect
// there only once the old trigger is dropped.
std::string trigger(const std::string& name, const std::string& when, const std::string& table,
                    const std::string& id, const std::string& body) {
  return "CREATE TRIGGER IF NOT EXISTS " + name + " " + when + " ON " + table +
         " WHEN EXISTS (SELECT 1 FROM sync_event_devices WHERE event_id = " + id + ") BEGIN " + body + " END;";
}

}  // namespace

void create_device_rollup_triggers(Db& db) {
  const std::string by_id = "(SELECT * FROM events WHERE id = ";
  // The delete trigger runs BEFORE, while the event's own row is still in place. An update needs
  // both halves, since a new model or timestamp moves the share to another key.
  db.exec(trigger("events_device_rollup_delete", "BEFORE DELETE", "events", "OLD.id", share_sql(row_of("OLD"), -1)) +
          trigger("events_device_rollup_update_old", "BEFORE UPDATE", "events", "OLD.id", share_sql(row_of("OLD"), -1)) +
          trigger("events_device_rollup_update_new", "AFTER UPDATE", "events", "NEW.id", share_sql(row_of("NEW"), 1)));
  // Cache tokens help decide the bracket, so changing them can move the whole event to another
  // row; hence the full share is taken out before the write and put back after it. The event is
  // looked up by id: if its row is already gone, the subquery is empty and nothing is counted.
  for (const auto& [when, row, sign] : std::vector<std::tuple<std::string, std::string, int>>{
           {"BEFORE INSERT", "NEW", -1}, {"AFTER INSERT", "NEW", 1}, {"BEFORE UPDATE", "OLD", -1},
           {"AFTER UPDATE", "NEW", 1}, {"BEFORE DELETE", "OLD", -1}, {"AFTER DELETE", "OLD", 1}}) {
    // "BEFORE INSERT" becomes claude_cache_device_rollup_before_insert.
    std::string name = "claude_cache_device_rollup_" + when;
    std::replace(name.begin(), name.end(), ' ', '_');
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string id = row + ".event_id";
    db.exec(trigger(name, when, "claude_cache_tokens", id, share_sql(by_id + id + ")", sign)));
  }
}

DeviceRollupBatch::DeviceRollupBatch(Db& db, std::string device)
    : db_(db), device_(std::move(device)), hours_(db) {}

void DeviceRollupBatch::add(const ingest::UsageEvent& e, int sign) {
  const std::string source = e.source.value_or("");
  const std::int64_t input = std::max<std::int64_t>(e.input_tokens, 0);
  const ClaudeCacheTokens cache = e.claude_cache.value_or(ClaudeCacheTokens{});
  // With input 100, cache read 900 and cache creation 50, the prompt is 100 for a source whose
  // input includes the cache and 1050 for the others.
  const std::int64_t prompt = source_input_includes_cache(source)
                                  ? input
                                  : input + cache.cache_read_tokens + cache.cache_creation_tokens;
  // The flag beside the model keeps a missing model apart from an empty one, as both are stored as
  // "".
  Key key{std::string(hours_.hour_of(e.timestamp.value_or(""))), source, e.model.value_or(""),
          e.model ? 0 : 1, e.data_origin.empty() ? "real" : e.data_origin, e.cache_hit, tier_bracket(prompt)};
  // A new key starts from six zeros, in the order that commit() binds to parameters 9 to 14.
  auto& s = sums_[key];
  s[0] += sign;
  s[1] += sign * e.input_tokens;
  s[2] += sign * e.output_tokens;
  s[3] += sign * cache.cache_read_tokens;
  s[4] += sign * cache.priced_5m();
  s[5] += sign * cache.priced_1h();
}

void DeviceRollupBatch::commit() {
  SQLite::Statement up(db_,
                       "INSERT INTO sync_device_rollup (device_id, hour, source, model, model_null, data_origin, "
                       "cache_hit, bracket, events, input_tokens, output_tokens, cache_read_tokens, "
                       "write_5m_tokens, write_1h_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT DO UPDATE SET events = events + excluded.events, "
                       "input_tokens = input_tokens + excluded.input_tokens, "
                       "output_tokens = output_tokens + excluded.output_tokens, "
                       "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
                       "write_5m_tokens = write_5m_tokens + excluded.write_5m_tokens, "
                       "write_1h_tokens = write_1h_tokens + excluded.write_1h_tokens");
  for (const auto& [key, s] : sums_) {
    const auto& [hour, source, model, model_null, origin, cache_hit, bracket] = key;
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    up.reset();
    up.bind(1, device_);
    up.bind(2, hour);
    up.bind(3, source);
    up.bind(4, model);
    up.bind(5, model_null);
    up.bind(6, origin);
    up.bind(7, cache_hit);
    up.bind(8, bracket);
    for (int i = 0; i < 6; ++i) up.bind(9 + i, s[static_cast<std::size_t>(i)]);
    up.exec();
  }
  // Negative shares can bring a row down to no events, and the triggers leave such rows in place;
  // they go here, for this device only.
  SQLite::Statement prune(db_, "DELETE FROM sync_device_rollup WHERE device_id = ? AND events = 0");
  prune.bind(1, device_);
  prune.exec();
  // Keeps a second commit() from adding the same sums again.
  sums_.clear();
}

std::optional<DeviceFilter> device_filter_of(Db& db, const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "all") return std::nullopt;
  // Comparing with this machine's id may create the identity row, so a lookup can write.
  if (*text == "this" || *text == this_device(db).id) return DeviceFilter{true, ""};
  SQLite::Statement q(db, "SELECT 1 FROM sync_devices WHERE device_id = ?");
  q.bind(1, *text);
  if (!q.executeStep()) throw std::invalid_argument("未知设备：" + *text);
  return DeviceFilter{false, *text};
}

DeviceSlice read_device_slice(Db& db, const DeviceFilter& filter, const Period* period) {
  DeviceSlice slice;
  slice.subtract = filter.this_machine;
  std::string sql =
      "SELECT hour, source, model, model_null, data_origin, cache_hit, bracket, SUM(events), "
      "SUM(input_tokens), SUM(output_tokens), SUM(cache_read_tokens), SUM(write_5m_tokens), "
      "SUM(write_1h_tokens) FROM sync_device_rollup WHERE ";
  // The always-true test keeps parameter 1 in the statement, so the bind below works for both
  // filters; rows of all imported devices are then summed together.
  sql += filter.this_machine ? "?1 = ?1" : "device_id = ?1";
  if (period) sql += " AND hour >= ?2 AND hour < ?3 AND hour <> ''";
  sql += " GROUP BY hour, source, model, model_null, data_origin, cache_hit, bracket";
  SQLite::Statement q(db, sql);
  q.bind(1, filter.device_id);
  if (period) {
    // Both ends are cut down to the full hour and the upper one is exclusive: 10:40 to 12:20 reads
    // the hours 10 and 11. The 13 characters match the stored "YYYY-MM-DD HH", whose text order is
    // time order.
    const auto hour_text = [](std::int64_t at) {
      return utc_store_text(TimePoint(std::chrono::seconds(at - at % 3600))).substr(0, 13);
    };
    q.bind(2, hour_text(period->from_utc));
    q.bind(3, hour_text(period->to_utc));
  }
  while (q.executeStep()) {
    DeviceRollupRow r;
    r.bill.hour = q.getColumn(0).getString();
    r.bill.source = q.getColumn(1).getString();
    if (q.getColumn(3).getInt() == 0) r.bill.model = q.getColumn(2).getString();
    r.data_origin = q.getColumn(4).getString();
    r.cache_hit = q.getColumn(5).getInt64();
    r.bill.bracket = q.getColumn(6).getInt();
    r.bill.events = q.getColumn(7).getInt64();
    r.bill.input_tokens = q.getColumn(8).getInt64();
    r.bill.output_tokens = q.getColumn(9).getInt64();
    r.bill.cache_read_tokens = q.getColumn(10).getInt64();
    r.bill.write_5m_tokens = q.getColumn(11).getInt64();
    r.bill.write_1h_tokens = q.getColumn(12).getInt64();
    slice.rows.push_back(std::move(r));
  }
  return slice;
}

}  // namespace abacor::sync
