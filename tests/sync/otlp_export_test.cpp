// The OpenTelemetry export against a small local OTLP/HTTP receiver: the
// JSON body follows the OTLP encoding and carries this device's counted
// usage once (never prompt text, imported or demo events); a refusing
// receiver gets it once it accepts; a hanging one never holds up a scan.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "abacor/agent/cycle.h"
#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "abacor/sync/device.h"
#include "abacor/sync/otlp_export.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace {

using abacor::Db;
using abacor::get_db;
using abacor::Json;
using abacor::ingest::UsageEvent;
using abacor::testing::TempEnv;
namespace sync = abacor::sync;

// The timestamp is the same for each event, so the tests tell events apart by model and token
// counts. The marker text in `raw_json` is what the export test searches the sent body for. A
// `cache_read` of 0 leaves `claude_cache` unset rather than storing a zero.
UsageEvent event(const std::string& model, std::int64_t in, std::int64_t out, std::int64_t cache_read = 0) {
  UsageEvent e;
  e.source = "claude";
  e.timestamp = "2026-06-01T10:15:00Z";
  e.event_type = "message";
  e.model = model;
  e.input_tokens = in;
  e.output_tokens = out;
  e.raw_json = R"({"prompt":"SECRET PROMPT TEXT"})";
  e.project = "shop";
  e.data_origin = "real";
  if (cache_read > 0) e.claude_cache = abacor::ClaudeCacheTokens{.cache_read_tokens = cache_read};
  return e;
}

// A local OTLP/HTTP receiver: answers POST /v1/metrics with `status` (a
// handler may block first), keeping every body and its Authorization.
class Receiver {
 public:
  Receiver() {
    server_.Post("/v1/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      {
        // The status is settled on arrival, so `refuse(2)` gives 503, 503, then 200. The lock ends
        // with this block: a held request must not keep `mutex_`, or `requests()` and `accepted()`
        // would block the test meanwhile.
        std::lock_guard lock(mutex_);
        status = refusals_ > 0 ? 503 : 200;
        if (refusals_ > 0) --refusals_;
        ++requests_;
      }
      if (hold_) {
        // Set before waiting, so a test that sees `entered()` knows a request has arrived and is
        // not answered yet.
        entered_ = true;
        release_.wait();
      }
      res.status = status;
      std::lock_guard lock(mutex_);
      // Refused bodies are not kept, and a held one is added only after its release, so
      // `accepted()` stays empty while the receiver hangs.
      if (status == 200) {
        accepted_.push_back(req.body);
        auth_ = req.get_header_value("Authorization");
      }
    });
    // Binding on the test's thread means `port_` is known before `url()` is first used.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    // A test that ended early may have left a request waiting; without this the server thread
    // could not finish and the join would hang. After `release()` the flag is false, which keeps
    // the promise from being set twice, as that would throw.
    if (hold_) release_promise_.set_value();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/metrics"; }
  void refuse(int times) { refusals_ = times; }
  void hold() {
    hold_ = true;
    // A shared future lets more than one held request wait for the same promise. The promise
    // serves once, so a receiver can be held only once.
    release_ = release_promise_.get_future().share();
  }
  void release() {
    // Cleared first so that later requests pass straight through, while one already waiting is let
    // go by the promise.
    hold_ = false;
    release_promise_.set_value();
  }
  bool entered() const { return entered_; }
  std::vector<std::string> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string auth() {
    std::lock_guard lock(mutex_);
    return auth_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int refusals_ = 0;
  int requests_ = 0;
  std::vector<std::string> accepted_;
  std::string auth_;
  // Atomic because the handler reads and writes these outside `mutex_`, on the server's threads.
  std::atomic<bool> hold_{false}, entered_{false};
  std::promise<void> release_promise_;
  std::shared_future<void> release_;
};

std::string attribute(const Json& attrs, const std::string& key) {
  for (const Json& a : attrs) {
    if (a["key"] == key) return a["value"]["stringValue"].get<std::string>();
  }
  return "<none>";
}

// Token sums per "type/cache" over a body's histogram points, each point
// checked against the OTLP JSON encoding.
std::map<std::string, std::int64_t> token_sums(const Json& body, double* cost = nullptr) {
  std::map<std::string, std::int64_t> sums;
  const Json& metrics = body["resourceMetrics"][0]["scopeMetrics"][0]["metrics"];
  // One token histogram and one cost sum; a metric with any other name fails in the else branch.
  EXPECT_EQ(metrics.size(), 2u);
  for (const Json& m : metrics) {
    if (m["name"] == "gen_ai.client.token.usage") {
      EXPECT_EQ(m["unit"], "{token}");
      // In OTLP 1 means delta: a point covers only its own batch, so the receiver may add batches
      // up.
      EXPECT_EQ(m["histogram"]["aggregationTemporality"], 1);
      for (const Json& p : m["histogram"]["dataPoints"]) {
        // 64-bit integers are strings in OTLP JSON; buckets add up to the count.
        std::int64_t in_buckets = 0;
        for (const Json& c : p["bucketCounts"]) in_buckets += std::stoll(c.get<std::string>());
        EXPECT_EQ(std::to_string(in_buckets), p["count"].get<std::string>());
        // n bounds make n + 1 buckets, the last one holding what lies above the highest bound.
        EXPECT_EQ(p["bucketCounts"].size(), p["explicitBounds"].size() + 1);
        EXPECT_LT(std::stoll(p["startTimeUnixNano"].get<std::string>()),
                  std::stoll(p["timeUnixNano"].get<std::string>()));
        EXPECT_EQ(attribute(p["attributes"], "gen_ai.operation.name"), "chat");
        // The key has four parts, type/cache/model/project, as in
        // "input/read/claude-sonnet-4-5/shop". Points with the same key are added together.
        const std::string key = attribute(p["attributes"], "gen_ai.token.type") + "/" +
                                attribute(p["attributes"], "abacor.token.cache") + "/" +
                                attribute(p["attributes"], "gen_ai.request.model") + "/" +
                                attribute(p["attributes"], "abacor.project");
        sums[key] += static_cast<std::int64_t>(p["sum"].get<double>());
      }
    } else {
      EXPECT_EQ(m["name"], "abacor.usage.cost");
      EXPECT_EQ(m["sum"]["isMonotonic"], true);
      for (const Json& p : m["sum"]["dataPoints"]) {
        // Added to what the caller passed in, so `cost` has to start at 0.
        if (cost) *cost += p["asDouble"].get<double>();
      }
    }
  }
  return sums;
}

// Each test starts with three events that should be exported and two that should not. `env_` is
// declared before `receiver_`, so the temporary store outlives the receiver on the way down.
class OtlpExport : public ::testing::Test {
 protected:
  void SetUp() override {
    abacor::init_db();
    abacor::ingest::insert_events({event("claude-sonnet-4-5", 1000, 200, 5000), event("claude-sonnet-4-5", 10, 2),
                                   event("deepseek-chat", 300, 30)});
    // 9999 here and 7777 below appear in no expected sum, so finding either in a sent body shows
    // that an excluded event leaked.
    auto demo = event("claude-sonnet-4-5", 9999, 9999);
    demo.data_origin = "demo";
    std::vector<std::int64_t> ids;
    Db db = get_db();
    abacor::ingest::EventWriter writer(db, false);
    // Written through the writer rather than `insert_events` because the ids are needed: `ids[1]`
    // is the second event, which is then marked as belonging to another device.
    writer.write({demo, event("claude-sonnet-4-5", 7777, 7777)}, &ids);
    // The second one came from another device.
    db.exec("INSERT INTO sync_event_devices (event_id, device_id, remote_id) VALUES (" + std::to_string(ids[1]) +
            ", 'ffffffffffffffffffffffffffffffff', 1)");
  }
  void configure(bool projects = true) {
    Db db = get_db();
    sync::save_otlp_settings(db, true, receiver_.url(), Json{{"Authorization", "Bearer team-key-123"}}, projects);
  }
  // Runs before the members are destroyed, so the sender stops while the receiver and the store
  // are still there.
  ~OtlpExport() override { sync::stop_otlp_exporter(); }

  TempEnv env_;
  Receiver receiver_;
};

TEST_F(OtlpExport, NothingIsSentUntilTurnedOnThenMetricsArriveOnce) {
  EXPECT_EQ(sync::export_otlp_pending(), 0);
  EXPECT_EQ(receiver_.requests(), 0);

  configure();
  // The result counts events, not points: three events stored before the export was turned on
  // yield the five sums checked below.
  EXPECT_EQ(sync::export_otlp_pending(), 3);
  EXPECT_EQ(sync::export_otlp_pending(), 0);
  const auto bodies = receiver_.accepted();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(receiver_.auth(), "Bearer team-key-123");
  EXPECT_EQ(bodies[0].find("SECRET"), std::string::npos);
  EXPECT_EQ(bodies[0].find("9999"), std::string::npos);  // the demo event
  EXPECT_EQ(bodies[0].find("7777"), std::string::npos);  // the imported one

  const Json body = Json::parse(bodies[0]);
  Db db = get_db();
  const Json& resource = body["resourceMetrics"][0]["resource"]["attributes"];
  EXPECT_EQ(attribute(resource, "host.id"), sync::this_device(db).id);
  EXPECT_EQ(attribute(resource, "service.name"), "abacor");
  double cost = 0;
  // 1000 + 10 input and 200 + 2 output tokens of the same model merge. The 5000 cache reads stay
  // under their own "read" key and are not part of the 1010.
  const std::map<std::string, std::int64_t> expected = {
      {"input/<none>/claude-sonnet-4-5/shop", 1010}, {"output/<none>/claude-sonnet-4-5/shop", 202},
      {"input/read/claude-sonnet-4-5/shop", 5000},   {"input/<none>/deepseek-chat/shop", 300},
      {"output/<none>/deepseek-chat/shop", 30},
  };
  EXPECT_EQ(token_sums(body, &cost), expected);
  EXPECT_GT(cost, 0.0);

  // The header value is kept enciphered and never answered.
  EXPECT_EQ(abacor::testing::scalar(db, "SELECT COUNT(*) FROM sync_settings WHERE value LIKE '%team-key%'"), 0);
  EXPECT_EQ(sync::otlp_status(db).dump().find("team-key"), std::string::npos);

  // Project names turned off: the next batch carries none.
  sync::save_otlp_settings(db, std::nullopt, std::nullopt, std::nullopt, false);
  abacor::ingest::insert_events({event("deepseek-chat", 4, 1)});
  // Only the new event goes out, and it still reaches the receiver: the settings passed as nullopt
  // kept their values.
  EXPECT_EQ(sync::export_otlp_pending(), 1);
  ASSERT_EQ(receiver_.accepted().size(), 2u);
  const std::map<std::string, std::int64_t> unnamed = {{"input/<none>/deepseek-chat/<none>", 4},
                                                       {"output/<none>/deepseek-chat/<none>", 1}};
  EXPECT_EQ(token_sums(Json::parse(receiver_.accepted()[1])), unnamed);
}

TEST_F(OtlpExport, ARefusingReceiverGetsTheMetricsOnceItAccepts) {
  receiver_.refuse(2);
  configure();
  // This direct call uses up the first of the two refusals and must leave the events pending for
  // the sender.
  EXPECT_THROW(sync::export_otlp_pending(), std::runtime_error);
  {
    Db db = get_db();
    EXPECT_NE(sync::otlp_status(db)["last_error"].get<std::string>().find("503"), std::string::npos);
  }
  // The background sender retries with back-off (1 s, then 2 s).
  sync::start_otlp_exporter();
  sync::wake_otlp_exporter();
  // Polls for up to ten seconds (200 times 50 ms) and ends as soon as a body is accepted.
  for (int i = 0; i < 200 && receiver_.accepted().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(receiver_.accepted().size(), 1u);
  // One refusal for the direct call, one for the sender, then the accepted request. The sum of
  // 1010 below shows that the failed tries did not add tokens.
  EXPECT_EQ(receiver_.requests(), 3);
  EXPECT_EQ(token_sums(Json::parse(receiver_.accepted()[0]))["input/<none>/claude-sonnet-4-5/shop"], 1010);
  Db db = get_db();
  EXPECT_TRUE(sync::otlp_status(db)["last_error"].is_null());
}

TEST_F(OtlpExport, AHangingReceiverDoesNotHoldUpAScan) {
  // Held before the sender starts, so that its first request is already caught.
  receiver_.hold();
  configure();
  sync::start_otlp_exporter();
  sync::wake_otlp_exporter();
  for (int i = 0; i < 200 && !receiver_.entered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without a request in flight the cycle below would prove nothing.
  ASSERT_TRUE(receiver_.entered());
  // The sender waits on the receiver; a whole agent cycle finishes meanwhile.
  const Json run = abacor::agent::run_agent_cycle("manual");
  EXPECT_EQ(run["status"], "ok");
  // Still empty after the cycle, so the request was hanging all the while. If the cycle waited for
  // the sender, the test would never get to `release()`.
  EXPECT_TRUE(receiver_.accepted().empty());
  // Needed before the fixture's destructor, which stops the sender before the receiver's own
  // destructor could let the request go.
  receiver_.release();
}

}  // namespace
