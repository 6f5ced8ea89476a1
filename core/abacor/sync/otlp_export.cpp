/*
 * Sends this store's own usage events to an OTLP receiver as hourly token histograms and cost sums
 * in JSON. A background thread calls export_otlp_pending about once a minute or when woken; that
 * reads batches of events above the id mark in otlp_state, posts each and moves the mark only
 * after a 2xx answer. A failed batch therefore stays pending and is built again on the next try,
 * after a growing delay. The thread, its mutex and its wake flag sit in one process-wide Exporter
 * shared by start, stop and wake.
 */
#include "abacor/sync/otlp_export.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/pricing/bill_cost.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/claude_cache_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/sync/device.h"
#include "abacor/sync/sync_folder.h"
#include "abacor/util/http_client.h"
#include "abacor/util/time.h"
#include "abacor/vendor_api/key_store.h"

namespace abacor::sync {

namespace {

// The bucket bounds the GenAI conventions advise for token counts.
constexpr std::array<std::int64_t, 14> TOKEN_BOUNDS = {1, 4, 16, 64, 256, 1024, 4096, 16384, 65536,
                                                       262144, 1048576, 4194304, 16777216, 67108864};

Json attr(const std::string& key, const std::string& value) {
  return Json{{"key", key}, {"value", Json{{"stringValue", value}}}};
}

// Appends nine zeros, so 3600 becomes "3600000000000". It is text because OTLP's JSON form writes
// 64-bit integers as strings.
std::string nanos(std::int64_t seconds) { return std::to_string(seconds) + "000000000"; }

struct Histogram {
  std::int64_t count = 0;
  std::int64_t sum = 0;
  std::array<std::int64_t, TOKEN_BOUNDS.size() + 1> buckets{};
  // Bounds are inclusive upper limits: 4 falls in bucket 1 (above 1, up to 4), 5 in bucket 2, and
  // anything above the last bound in the extra bucket 14.
  void record(std::int64_t v) {
    ++count;
    sum += v;
    std::size_t i = 0;
    while (i < TOKEN_BOUNDS.size() && v > TOKEN_BOUNDS[i]) ++i;
    ++buckets[i];
  }
};

// hour start, model, provider, tool, project
using PointKey = std::tuple<std::int64_t, std::string, std::string, std::string, std::optional<std::string>>;

// A point without a project carries no project attribute at all, rather than an empty one.
Json point_attrs(const PointKey& k) {
  const auto& [hour, model, provider, tool, project] = k;
  Json a = Json::array({attr("gen_ai.operation.name", "chat"), attr("gen_ai.request.model", model),
                        attr("gen_ai.provider.name", provider), attr("abacor.tool", tool)});
  if (project) a.push_back(attr("abacor.project", *project));
  return a;
}

std::string user_name() {
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "";
}

// The thread is declared last so that it is destroyed first: its destructor asks it to stop and
// joins it while the mutex and condition variable it uses still exist.
struct Exporter {
  std::mutex mutex;
  // The _any variant is needed for the wait that also ends on a stop token.
  std::condition_variable_any cv;
  // Guarded by `mutex`; set by wake_otlp_exporter and cleared by the thread after each wait.
  bool woken = false;
  std::jthread thread;
};

Exporter& exporter() {
  static Exporter e;
  return e;
}

// An empty `error` means success. Only then does the mark move, and MAX keeps it from going
// backwards; a failure stores its text and leaves the mark and the last sending time alone. Each
// of the two statements has a single parameter, bound to match below.
void record_outcome(Db& db, std::int64_t through, const std::string& error) {
  db.exec("INSERT OR IGNORE INTO otlp_state (id) VALUES (1)");
  SQLite::Statement q(db,
                      error.empty()
                          ? "UPDATE otlp_state SET exported_through = MAX(exported_through, ?), "
                            "last_sent_at = datetime('now'), last_error = NULL WHERE id = 1"
                          : "UPDATE otlp_state SET last_error = ? WHERE id = 1");
  if (error.empty()) {
    q.bind(1, through);
  } else {
    q.bind(1, error);
  }
  q.exec();
}

// Without a state row the mark is 0, so export begins with the first event.
std::int64_t exported_through(Db& db) {
  SQLite::Statement q(db, "SELECT exported_through FROM otlp_state WHERE id = 1");
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

}  // namespace

OtlpSettings load_otlp_settings(Db& db) {
  OtlpSettings s;
  // Export is off unless the setting is exactly "true", whereas projects are sent unless theirs is
  // exactly "false".
  s.enabled = sync_setting(db, "otlp_enabled").value_or("false") == "true";
  s.url = sync_setting(db, "otlp_url").value_or("");
  s.projects = sync_setting(db, "otlp_projects").value_or("true") != "false";
  const std::string token = sync_setting(db, "otlp_headers").value_or("");
  if (!token.empty()) {
    // The headers are stored as one encrypted JSON object; text that does not parse to an object
    // yields no headers.
    const auto headers = parse_json(vendor_api::decrypt_api_key(token));
    if (headers && headers->is_object()) {
      for (const auto& [k, v] : headers->items()) s.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return s;
}

// An absent argument leaves its setting unchanged. The URL and headers are checked before anything
// is written.
void save_otlp_settings(Db& db, std::optional<bool> enabled, const std::optional<std::string>& url,
                        const std::optional<Json>& headers, std::optional<bool> projects) {
  if (url && !url->empty() && !url->starts_with("http://") && !url->starts_with("https://")) {
    throw std::invalid_argument("OTLP 地址须以 http:// 或 https:// 开头");
  }
  if (headers) {
    if (!headers->is_object()) throw std::invalid_argument("请求头须为名称到取值的对象");
    for (const auto& [k, v] : headers->items()) {
      // A colon would end the header's name early and a line break would start another header.
      // is_string() has to come before get<std::string>(), which throws on other types.
      if (k.empty() || !v.is_string() || k.find_first_of(":\r\n") != std::string::npos ||
          v.get<std::string>().find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("请求头 " + k + " 无效");
      }
    }
  }
  if (enabled) put_sync_setting(db, "otlp_enabled", *enabled ? "true" : "false");
  if (url) put_sync_setting(db, "otlp_url", *url);
  // An empty object clears the stored headers.
  if (headers) put_sync_setting(db, "otlp_headers", headers->empty() ? "" : vendor_api::encrypt_api_key(headers->dump()));
  if (projects) put_sync_setting(db, "otlp_projects", *projects ? "true" : "false");
  // Checked after the puts so that a URL given in this call counts as well as one saved before.
  // The puts have already run when this throws, so a caller that wants all or nothing needs a
  // transaction around the call.
  if (enabled.value_or(false) && sync_setting(db, "otlp_url").value_or("").empty()) {
    throw std::invalid_argument("开启导出前请填写 OTLP 地址");
  }
}

Json otlp_status(Db& db) {
  const OtlpSettings s = load_otlp_settings(db);
  Json names = Json::array();
  // Only the names are reported; the values stay out of the status.
  for (const auto& [k, v] : s.headers) names.push_back(k);
  SQLite::Statement q(db, "SELECT exported_through, last_sent_at, last_error FROM otlp_state WHERE id = 1");
  const bool has = q.executeStep();
  // `has` is tested first because there is no column to read when the query found no row.
  const auto text = [&](int i) { return has && !q.getColumn(i).isNull() ? Json(q.getColumn(i).getString()) : Json(); };
  return Json{{"enabled", s.enabled},
              {"url", s.url},
              {"header_names", names},
              {"projects", s.projects},
              {"exported_through", has ? q.getColumn(0).getInt64() : 0},
              {"last_sent_at", text(1)},
              {"last_error", text(2)}};
}

// Builds one request from at most OTLP_BATCH events with ids above `after`, leaving out demo
// events and those mapped to a sync device. Events sharing hour, model, provider, tool and project
// fall into one point. `through` is the last id read, equal to `after` when none was found.
OtlpBatch otlp_batch(Db& db, std::int64_t after, bool projects) {
  SQLite::Statement q(db,
                      "SELECT e.id, e.source, e.timestamp, e.model, e.input_tokens, e.output_tokens, e.project, "
                      "COALESCE(c.cache_read_tokens, 0), COALESCE(c.cache_creation_tokens, 0), "
                      "c.cache_write_5m_tokens, c.cache_write_1h_tokens FROM events e "
                      "LEFT JOIN claude_cache_tokens c ON c.event_id = e.id WHERE e.id > ? "
                      "AND COALESCE(e.data_origin, 'real') <> 'demo' AND NOT EXISTS "
                      "(SELECT 1 FROM sync_event_devices d WHERE d.event_id = e.id) ORDER BY e.id LIMIT ?");
  q.bind(1, after);
  q.bind(2, OTLP_BATCH);
  const BillSettings settings = load_bill_settings(&db);
  std::map<std::optional<std::string>, std::unique_ptr<BillModelPricer>> pricers;
  RollupHours hours(db);
  // per point: input, output, cache read, cache write histograms; cost
  std::map<PointKey, std::pair<std::array<Histogram, 4>, double>> points;
  std::int64_t through = after;
  std::int64_t events = 0;
  while (q.executeStep()) {
    // Moved before the date check, so that undatable events are passed over for good instead of
    // being read again in each run.
    through = q.getColumn(0).getInt64();
    BillRollupRow row;
    row.source = q.getColumn(1).getString();
    if (!q.getColumn(3).isNull()) row.model = q.getColumn(3).getString();
    row.hour = std::string(hours.hour_of(q.getColumn(2).getString()));
    // "2024-05-01 09" becomes "2024-05-01T09:00:00Z"; an hour of any other length counts as
    // undatable.
    const auto at = row.hour.size() == 13 ? parse_utc_text(row.hour.substr(0, 10) + "T" + row.hour.substr(11) + ":00:00Z")
                                          : std::nullopt;
    if (!at) continue;  // an undatable call has no time to report
    ClaudeCacheTokens cache;
    cache.cache_read_tokens = q.getColumn(7).getInt64();
    cache.cache_creation_tokens = q.getColumn(8).getInt64();
    // NULL leaves the field unset, which keeps an unknown split apart from a split of 0.
    if (!q.getColumn(9).isNull()) cache.cache_write_5m_tokens = q.getColumn(9).getInt64();
    if (!q.getColumn(10).isNull()) cache.cache_write_1h_tokens = q.getColumn(10).getInt64();
    row.events = 1;
    row.input_tokens = std::max<std::int64_t>(q.getColumn(4).getInt64(), 0);
    row.output_tokens = std::max<std::int64_t>(q.getColumn(5).getInt64(), 0);
    row.cache_read_tokens = cache.cache_read_tokens;
    row.write_5m_tokens = cache.priced_5m();
    row.write_1h_tokens = cache.priced_1h();
    // The price bracket goes by the whole prompt, so cache tokens are added unless the source
    // already counts them as input.
    row.bracket = tier_bracket(source_input_includes_cache(row.source)
                                   ? row.input_tokens
                                   : row.input_tokens + cache.cache_read_tokens + cache.cache_creation_tokens);
    // One pricer per model serves the whole batch; events without a model share the nullopt entry.
    auto& pricer = pricers[row.model];
    if (!pricer) pricer = std::make_unique<BillModelPricer>(row.model, settings);
    // With projects switched off the key holds nullopt, so calls of different projects merge into
    // one point.
    std::optional<std::string> project;
    if (projects && !q.getColumn(6).isNull()) project = q.getColumn(6).getString();
    const auto hour = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
    PointKey key{hour, row.model.value_or(""), pricer->vendor().empty() ? "_OTHER" : pricer->vendor(), row.source,
                 project};
    auto& [h, cost] = points[key];
    ++events;
    h[0].record(row.input_tokens);
    h[1].record(row.output_tokens);
    // Calls without cache tokens are not recorded here, so these counts can be lower than those of
    // input and output.
    if (cache.cache_read_tokens > 0) h[2].record(cache.cache_read_tokens);
    if (cache.cache_creation_tokens > 0) h[3].record(cache.cache_creation_tokens);
    cost += pricer->cost_cny(row);
  }
  // The mark may still have moved if the events read were all undatable; the caller then records
  // it without sending.
  if (points.empty()) return {"", through, 0};
  Json bounds = Json::array();
  for (auto b : TOKEN_BOUNDS) bounds.push_back(static_cast<double>(b));
  Json token_points = Json::array();
  Json cost_points = Json::array();
  // Both arrays follow the order of the four histograms. Cache reads and writes go out with token
  // type "input" and are told apart by the extra cache attribute.
  const char* types[] = {"input", "output", "input", "input"};
  const char* cache_use[] = {nullptr, nullptr, "read", "write"};
  for (const auto& [key, value] : points) {
    const auto& [h, cost] = value;
    const std::int64_t start = std::get<0>(key);
    for (std::size_t t = 0; t < 4; ++t) {
      if (h[t].count == 0) continue;
      Json a = point_attrs(key);
      a.push_back(attr("gen_ai.token.type", types[t]));
      if (cache_use[t]) a.push_back(attr("abacor.token.cache", cache_use[t]));
      Json counts = Json::array();
      for (auto c : h[t].buckets) counts.push_back(std::to_string(c));
      token_points.push_back(Json{{"attributes", a},
                                  {"startTimeUnixNano", nanos(start)},
                                  {"timeUnixNano", nanos(start + 3600)},
                                  {"count", std::to_string(h[t].count)},
                                  {"sum", static_cast<double>(h[t].sum)},
                                  {"bucketCounts", counts},
                                  {"explicitBounds", bounds}});
    }
    cost_points.push_back(Json{{"attributes", point_attrs(key)},
                               {"startTimeUnixNano", nanos(start)},
                               {"timeUnixNano", nanos(start + 3600)},
                               {"asDouble", cost}});
  }
  // Creates the device's identity if the store has none yet.
  const Device me = this_device(db);
  Json resource{{"attributes", Json::array({attr("service.name", "abacor"),
                                            attr("service.version", std::string(APP_VERSION)),
                                            attr("host.id", me.id), attr("host.name", me.name),
                                            attr("user.name", user_name())})}};
  // Temporality 1 is OTLP's delta: a point covers only the events of its batch. When an hour is
  // split over two batches, each sends a point with the same start, and the receiver has to add
  // them up.
  Json metrics = Json::array(
      {Json{{"name", "gen_ai.client.token.usage"},
            {"description", "Number of input and output tokens used"},
            {"unit", "{token}"},
            {"histogram", Json{{"aggregationTemporality", 1}, {"dataPoints", token_points}}}},
       Json{{"name", "abacor.usage.cost"},
            {"description", "Estimated cost of the calls at their vendors' prices"},
            {"unit", "CNY"},
            {"sum", Json{{"aggregationTemporality", 1}, {"isMonotonic", true}, {"dataPoints", cost_points}}}}});
  Json body{{"resourceMetrics",
             Json::array({Json{{"resource", resource},
                               {"scopeMetrics", Json::array({Json{
                                                    {"scope", Json{{"name", "abacor"}, {"version", std::string(APP_VERSION)}}},
                                                    {"metrics", metrics}}})}}})}};
  return {body.dump(), through, events};
}

// Sends batch after batch until no event is left above the mark, and returns how many events were
// delivered. Settings are read once, so a change applies from the next run. If the process ends
// between the receiver's answer and the recording of it, that batch is sent again.
std::int64_t export_otlp_pending() {
  Db db = get_db();
  const OtlpSettings s = load_otlp_settings(db);
  if (!s.enabled || s.url.empty()) return 0;
  std::int64_t sent = 0;
  for (;;) {
    const std::int64_t after = exported_through(db);
    OtlpBatch batch = otlp_batch(db, after, s.projects);
    const std::int64_t through = batch.through;
    if (through == after) return sent;
    if (!batch.body.empty()) {
      HttpRequest req;
      req.method = "POST";
      req.url = s.url;
      req.headers = s.headers;
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = std::move(batch.body);
      req.timeout = std::chrono::milliseconds(5000);
      // Redirects are not followed, and a 3xx status counts as a failure below.
      req.max_redirects = 0;
      std::string error;
      try {
        const HttpResponse r = http_request(req);
        if (r.status < 200 || r.status >= 300) error = "OTLP 接收端返回 " + std::to_string(r.status);
      } catch (const std::exception& e) {
        error = std::string("无法连接 OTLP 接收端：") + e.what();
      }
      if (!error.empty()) {
        // The error is stored for otlp_status, and the throw ends the run so that the exporter
        // thread backs off.
        record_outcome(db, through, error);
        throw std::runtime_error(error);
      }
    }
    record_outcome(db, through, "");
    sent += batch.events;
  }
}

// Does nothing while a thread is running. The thread handle has no lock of its own, so start and
// stop must not be called at the same time.
void start_otlp_exporter() {
  Exporter& e = exporter();
  if (e.thread.joinable()) return;
  e.thread = std::jthread([&e](std::stop_token stop) {
    std::chrono::seconds backoff{0};
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(e.mutex);
        const auto wait = backoff.count() > 0 ? backoff : std::chrono::seconds(60);
        // Ends on a wake, a stop request or the timeout, and a wake also cuts a backoff short. One
        // that arrives during an export leaves the flag set, so the next wait returns at once.
        e.cv.wait_for(lock, stop, wait, [&e] { return e.woken; });
        e.woken = false;
      }
      if (stop.stop_requested()) break;
      try {
        export_otlp_pending();
        backoff = std::chrono::seconds(0);
      } catch (const std::exception& ex) {
        // Failures in a row wait 1, 2, 4 and so on up to 256 seconds, then 300 each time; a run
        // that succeeds returns to the 60-second rhythm.
        backoff = backoff.count() == 0 ? std::chrono::seconds(1) : std::min(backoff * 2, std::chrono::seconds(300));
        log::get("abacor.sync")->warn("OTLP export: {} (next try in {} s)", ex.what(), backoff.count());
      }
    }
  });
}

void stop_otlp_exporter() {
  Exporter& e = exporter();
  if (!e.thread.joinable()) return;
  // The stop request is seen only between runs, so the join waits for an export under way to
  // finish all its batches or fail.
  e.thread.request_stop();
  e.cv.notify_all();
  e.thread.join();
  e.thread = std::jthread();
}

void wake_otlp_exporter() {
  Exporter& e = exporter();
  {
    // Setting the flag under the lock keeps the wake from slipping in between the thread's check
    // and its sleep. With no thread running the flag stays set, and the next one started exports
    // at once.
    std::lock_guard lock(e.mutex);
    e.woken = true;
  }
  e.cv.notify_all();
}

}  // namespace abacor::sync
