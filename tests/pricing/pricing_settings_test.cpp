/*
 * Checks the pricing settings end to end against a real store: the USD to CNY rate and its sync
 * over HTTP, price overrides, effective prices, waste ratios and account balances. The fixture
 * creates the schema and pins the clock, so saved time stamps can be compared as fixed text. Tests
 * write through the public setters and read back either through the getters or as raw text from
 * app_settings, which shows the stored form as well as the parsed one. The sync tests start an
 * HTTP server on loopback inside the process and point ABACOR_EXCHANGE_RATE_URL at it before they
 * call the sync.
 */
#include "abacor/pricing/effective_pricing.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/pricing/waste_ratios.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/schema.h"
#include "abacor/util/time.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;
using namespace std::chrono_literals;

// env_ is a member, so it is built before SetUp calls init_db and destroyed after TearDown has
// run.
class PricingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    // The expected updated_at values below are this instant written as 2026-06-05T08:30:00Z;
    // changing it means changing them too.
    set_clock_for_testing(*parse_utc_text("2026-06-05 08:30:00"));
  }
  // The pinned time is not tied to the fixture object, so it has to be cleared here or it would
  // carry over into the next test.
  void TearDown() override { set_clock_for_testing(std::nullopt); }

  // Reads through a new connection, so it sees what was committed and not another connection's
  // open transaction. An absent key gives an empty optional, which differs from stored empty text.
  static std::optional<std::string> stored(const std::string& key) {
    Db db = get_db();
    return get_kv(db, "app_settings", key);
  }
  // Writes the text as it stands, past the formatting of the typed setters, so a test can plant
  // values that those setters would not produce.
  static void store(const std::string& key, const std::string& value) {
    Db db = get_db();
    set_kv(db, "app_settings", key, value);
  }

  TempEnv env_;
};

TEST_F(PricingStore, ExchangeRateReadsAndWrites) {
  EXPECT_EQ(get_usd_to_cny(), 7.25);
  // With nothing stored, the default rate is reported with its own source name and an empty time
  // stamp.
  EXPECT_EQ(get_exchange_meta(), Json::parse(R"({"rate":7.25,"source":"default","updated_at":""})"));

  // The whole text has to be a finite number: "7.1x" is refused despite its good start, and so are
  // "nan" and "inf", which common number parsers accept.
  for (const char* bad : {"abc", "", "7.1x", "nan", "inf"}) {
    store("usd_to_cny", bad);
    EXPECT_EQ(get_usd_to_cny(), 7.25) << bad;
  }
  // Blanks around the number are tolerated.
  store("usd_to_cny", " 7.1 ");
  EXPECT_EQ(get_usd_to_cny(), 7.1);

  // A whole rate keeps its decimal part in the store, "7.0" and not "7". Without a second argument
  // the source is recorded as "user".
  set_usd_to_cny(7.0);
  EXPECT_EQ(stored("usd_to_cny"), "7.0");
  EXPECT_EQ(get_exchange_meta(),
            Json::parse(R"({"rate":7.0,"source":"user","updated_at":"2026-06-05T08:30:00Z"})"));
  set_usd_to_cny(7.1234567, "manual-desk");
  EXPECT_EQ(stored("usd_to_cny"), "7.1234567");
  EXPECT_EQ(get_exchange_meta()["source"], "manual-desk");

  // Unreadable store: the default rate, never an error.
  env_.set("ABACOR_DATA_DIR", (env_.dir() / "file-not-dir" / "x").string());
  // The data directory now lies below a regular file, so the path can be neither opened nor
  // created.
  abacor::testing::write_file(env_.dir() / "file-not-dir", "not a directory");
  EXPECT_EQ(get_usd_to_cny(), 7.25);
}

// A fallback stands in for an absent key, not for an empty value: once "" is stored, the reader
// returns "" and no longer "fallback".
TEST_F(PricingStore, SettingsHelpersKeepStoredEmptyText) {
  Db db = get_db();
  EXPECT_EQ(get_setting(db, "k", "fallback"), "fallback");
  set_setting(db, "k", "");
  EXPECT_EQ(get_setting(db, "k", "fallback"), "");
  set_setting(db, "k", "v2");
  EXPECT_EQ(get_setting(db, "k"), "v2");
}

// A stand-in for the exchange-rate service on a loopback port.
class RateService {
 public:
  // Wraps the given handler so that the query is noted before the answer is made. The caller's
  // handler runs on a server thread, so whatever it captures by reference must outlive this
  // object.
  explicit RateService(httplib::Server::Handler handler) {
    server_.Get("/latest", [this, handler](const httplib::Request& req, httplib::Response& res) {
      // True for exactly two parameters, from=USD and to=CNY. Each request to /latest overwrites
      // it, so it describes the latest one.
      last_query_ = req.params.size() == 2 && req.get_param_value("from") == "USD" &&
                    req.get_param_value("to") == "CNY";
      handler(req, res);
    });
    // The socket listens once bound; requests queue until the loop accepts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, so it needs its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening loop return, and only then can join() finish. Destroying a thread
  // that is still joinable would end the process.
  ~RateService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool asked_for_usd_cny() const { return last_query_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Written on a server thread and read by the test thread, hence atomic.
  std::atomic<bool> last_query_{false};
};

// A loopback port that nothing listens on: bound once, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system pick a free port; getsockname then fills in
  // the one chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order and has to be converted before it goes into a URL.
  return ntohs(addr.sin_port);
}

// Status and body are captured by value because the server keeps the handler after this call has
// returned.
httplib::Server::Handler answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

TEST_F(PricingStore, SyncStoresAGoodRate) {
  // The rate may arrive as a JSON number or as text holding a number, and other fields in the body
  // may be absent.
  for (const char* body : {R"({"amount":1.0,"base":"USD","rates":{"CNY":7.1865}})",
                           R"({"rates":{"CNY":"7.1865"}})"}) {
    RateService service(answer(200, body));
    // The trailing slash must not spoil the request path: the server has a handler for /latest and
    // nothing else.
    env_.set("ABACOR_EXCHANGE_RATE_URL", service.url() + "/");
    // Both spellings are set so that a proxy configured on the machine does not take the loopback
    // request.
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
    const Json result = sync_exchange_rate();
    EXPECT_TRUE(service.asked_for_usd_cny());
    // The source is the host of the service URL, without scheme or port.
    EXPECT_EQ(result, Json::parse(R"({"ok":true,"rate":7.1865,"source":"127.0.0.1",
                                      "updated_at":"2026-06-05T08:30:00Z"})"))
        << body;
    EXPECT_EQ(stored("usd_to_cny"), "7.1865");
    EXPECT_EQ(get_exchange_meta()["source"], "127.0.0.1");
    EXPECT_EQ(get_usd_to_cny(), 7.1865);
    // Moves the stored rate away from 7.1865, so the second pass cannot succeed on what the first
    // one left behind.
    set_usd_to_cny(7.0);
  }
}

// Whatever goes wrong, the result carries ok false, an error text and the rate still in force,
// while the stored rate and its source stay untouched.
TEST_F(PricingStore, FailedSyncKeepsTheRate) {
  set_usd_to_cny(7.2);
  env_.set("no_proxy", "127.0.0.1");
  env_.set("NO_PROXY", "127.0.0.1");
  // error_part is a piece of the expected message, not the whole of it.
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* error_part;
  };
  // Zero, a negative number and text that is no number share one message, and a missing CNY entry
  // and a missing rates object share another. The 500 case carries a usable rate of 7.1, so it
  // passes only if the status is checked and not just the body.
  const Case cases[] = {
      {"zero", 200, R"({"rates":{"CNY":0}})", "不是正数"},
      {"negative", 200, R"({"rates":{"CNY":-7.1}})", "不是正数"},
      {"text", 200, R"({"rates":{"CNY":"abc"}})", "不是正数"},
      {"missing", 200, R"({"rates":{"EUR":0.9}})", "rates.CNY"},
      {"no rates", 200, R"({"error":"bad"})", "rates.CNY"},
      {"server error", 500, R"({"rates":{"CNY":7.1}})", "HTTP 500"},
      {"not json", 200, "<html>maintenance</html>", "JSON"},
  };
  for (const auto& c : cases) {
    // A new server for each case, stopped at the end of the pass; its port may differ, so the URL
    // is set again.
    RateService service(answer(c.status, c.body));
    env_.set("ABACOR_EXCHANGE_RATE_URL", service.url());
    const Json result = sync_exchange_rate();
    EXPECT_EQ(result["ok"], false) << c.what;
    EXPECT_NE(result["error"].get<std::string>().find(c.error_part), std::string::npos) << c.what;
    EXPECT_EQ(result["rate"], 7.2) << c.what;
    EXPECT_EQ(stored("usd_to_cny"), "7.2") << c.what;
    EXPECT_EQ(get_exchange_meta()["source"], "user") << c.what;
  }
}

// Two servers are chained: the first redirects to the second, which would give a good rate of 6.5.
// The sync has to fail and the second server must not see the query.
TEST_F(PricingStore, SyncFollowsRedirectsOnlyToHttps) {
  set_usd_to_cny(7.2);
  env_.set("no_proxy", "127.0.0.1");
  env_.set("NO_PROXY", "127.0.0.1");
  // The good answer sits behind a redirect to a plain-http address.
  RateService target(answer(200, R"({"rates":{"CNY":6.5}})"));
  // target is declared first and so is destroyed last, which keeps the reference in this handler
  // valid.
  RateService redirect([&target](const httplib::Request&, httplib::Response& res) {
    // The redirect repeats the full query, so following it would set the flag that is checked on
    // target.
    res.set_redirect(target.url() + "/latest?from=USD&to=CNY", 302);
  });
  env_.set("ABACOR_EXCHANGE_RATE_URL", redirect.url());
  const Json result = sync_exchange_rate();
  EXPECT_EQ(result["ok"], false);
  EXPECT_FALSE(target.asked_for_usd_cny());
  EXPECT_EQ(stored("usd_to_cny"), "7.2");
}

TEST_F(PricingStore, SyncTimesOutAndSurvivesNoService) {
  set_usd_to_cny(7.2);
  env_.set("no_proxy", "127.0.0.1");
  env_.set("NO_PROXY", "127.0.0.1");
  // Declared outside the block below because the handler refers to them until its server has been
  // stopped.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  {
    RateService slow([&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m);
      // The predicate guards against spurious wake-ups and a release that came first. The 5 s
      // limit lets the handler end even if nobody releases it.
      cv.wait_for(lock, 5s, [&] { return released; });
      res.set_content(R"({"rates":{"CNY":6.5}})", "application/json");
    });
    env_.set("ABACOR_EXCHANGE_RATE_URL", slow.url());
    const auto t0 = std::chrono::steady_clock::now();
    const Json result = sync_exchange_rate(200ms);
    // Well before the service would answer (5 s), even on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["rate"], 7.2);
    {
      // Set under the mutex, so the handler cannot miss the change between testing the flag and
      // going to sleep.
      std::lock_guard lock(m);
      released = true;
    }
    // Must come before the block ends: the server's destructor waits for the running handler,
    // which would otherwise hold it for the rest of the 5 s.
    cv.notify_all();
  }
  EXPECT_EQ(stored("usd_to_cny"), "7.2");

  // Here the connection is refused at once, a different failure from the timeout above, but the
  // kept rate is reported in the same way.
  env_.set("ABACOR_EXCHANGE_RATE_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  const Json result = sync_exchange_rate(1s);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["rate"], 7.2);
}

TEST_F(PricingStore, OverridesAreStoredAndReplacedWhole) {
  EXPECT_FALSE(get_pricing_override("gpt-4o"));
  EXPECT_TRUE(list_pricing_overrides().empty());

  // Currency and note are left out, so they are filled with CNY and "用户填写"; prices that were not
  // given are reported as null.
  save_pricing_override("gpt-4o", Json{{"input_per_m", 2.0}, {"output_per_m", 9.0}});
  auto o = get_pricing_override("gpt-4o");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->to_json(), Json::parse(R"({"model_id":"gpt-4o","currency":"CNY","input_per_m":2.0,
      "output_per_m":9.0,"input_cache_hit_per_m":null,"input_cache_miss_per_m":null,
      "source_note":"用户填写","updated_at":"2026-06-05T08:30:00Z"})"));

  // A note given as null stays empty, whereas a note left out gets the default text.
  save_pricing_override("gpt-4o", Json{{"currency", "USD"}, {"output_per_m", 8.0}, {"source_note", nullptr}});
  o = get_pricing_override("gpt-4o");
  EXPECT_EQ(o->currency, "USD");
  EXPECT_FALSE(o->input_per_m);  // replaced whole, not merged
  EXPECT_EQ(o->output_per_m, 8.0);
  EXPECT_FALSE(o->source_note);

  // A price that is text is rejected with an exception, and the entry saved before it is still
  // listed below.
  EXPECT_THROW(save_pricing_override("gpt-4o", Json{{"output_per_m", "cheap"}}), std::invalid_argument);
  // For the currency, null counts as left out and gives CNY, unlike a null note.
  save_pricing_override("o3", Json{{"output_per_m", 1.0}, {"currency", nullptr}});
  EXPECT_EQ(get_pricing_override("o3")->currency, "CNY");
  const auto all = list_pricing_overrides();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("o3").output_per_m, 1.0);

  delete_pricing_override("GPT-4o");  // not resolved: nothing deleted
  EXPECT_TRUE(get_pricing_override("gpt-4o"));
  delete_pricing_override("gpt-4o");
  EXPECT_FALSE(get_pricing_override("gpt-4o"));
  // Deleting an override that is no longer there is not an error.
  EXPECT_NO_THROW(delete_pricing_override("gpt-4o"));
}

// model is the name as a caller would pass it, possibly an alias. expect lists just the keys that
// matter to the case, so the others go unchecked.
struct OverrideCase {
  const char* what;
  const char* model;
  Json override_data;  // null: no override
  Json expect;         // keys of the effective pricing to compare
};

TEST_F(PricingStore, EffectivePricingMergesOverrides) {
  // An override replaces single prices and the rest come from the official entry. With input 0.5
  // and miss 0.6 the miss price is 0.6, while hit 0.02 and output 2.0 stay official. An output of
  // 0 is kept as 0.0 and makes the model unconfigured; an input of 0 shows the official 2.5 but
  // also unconfigures it. Adding a hit price of 1.25 to a flat model turns cache tiers on. An
  // empty note gets a different label from an omitted one.
  const OverrideCase cases[] = {
      {"official tiers", "deepseek-chat", nullptr,
       {{"model_id", "deepseek-v4-flash"}, {"currency", "CNY"}, {"input_cache_hit_per_m", 0.02},
        {"input_cache_miss_per_m", 1.0}, {"output_per_m", 2.0}, {"has_cache_tiers", true},
        {"source", "official"}, {"source_label", "DeepSeek 官方文档"}, {"configured", true},
        {"needs_user_config", false}}},
      {"official flat", "gpt-4o", nullptr,
       {{"input_cache_hit_per_m", nullptr}, {"input_cache_miss_per_m", 2.5}, {"output_per_m", 10.0},
        {"has_cache_tiers", false}, {"currency", "USD"}, {"configured", true}}},
      {"output 0 unconfigures", "gpt-4o", {{"output_per_m", 0}},
       {{"configured", false}, {"input_cache_miss_per_m", 2.5}, {"output_per_m", 0.0},
        {"needs_user_config", false}, {"source", "user_override"}, {"source_label", "用户填写"},
        {"currency", "CNY"}}},
      {"miss wins over input", "deepseek-v4-flash",
       {{"input_per_m", 0.5}, {"input_cache_miss_per_m", 0.6}, {"currency", "CNY"}, {"source_note", "合同价"}},
       {{"input_cache_miss_per_m", 0.6}, {"input_cache_hit_per_m", 0.02}, {"has_cache_tiers", true},
        {"source", "user_override"}, {"source_label", "合同价"}, {"output_per_m", 2.0}}},
      {"zero input falls back", "gpt-4o", {{"input_per_m", 0}, {"currency", "USD"}},
       {{"input_cache_miss_per_m", 2.5}, {"configured", false}, {"has_cache_tiers", false},
        {"output_per_m", 10.0}}},
      {"hit price adds tiers", "gpt-4o", {{"input_cache_hit_per_m", 1.25}, {"currency", "USD"}},
       {{"has_cache_tiers", true}, {"input_cache_hit_per_m", 1.25}, {"input_cache_miss_per_m", 2.5},
        {"configured", true}}},
      {"empty note", "o3", {{"output_per_m", 30.0}, {"source_note", ""}},
       {{"source_label", "用户自定义"}, {"currency", "CNY"}, {"output_per_m", 30.0},
        {"display_name", "o3"}, {"vendor", "OpenAI"}, {"region", "international"},
        {"category", "premium"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overrides are stored under the resolved id, here deepseek-v4-flash for deepseek-chat, and
    // deleting does not resolve names itself.
    const auto id = std::string(*resolve_model_id(c.model));
    // Several cases use the same model; clearing it first keeps them independent of their order.
    delete_pricing_override(id);
    if (!c.override_data.is_null()) save_pricing_override(id, c.override_data);
    const auto p = resolve_effective_pricing(c.model);
    ASSERT_TRUE(p);
    const Json got = p->to_json();
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(got[key], value) << key;
    EXPECT_EQ(got["usd_to_cny"], 7.25);
  }
  // An unknown model and no model at all give an empty optional, not a price record full of nulls.
  EXPECT_FALSE(resolve_effective_pricing("claude-3-5-sonnet"));
  EXPECT_FALSE(resolve_effective_pricing(std::nullopt));

  const Json o3 = resolve_effective_pricing("o3")->to_json();
  // Compares the order of the keys as well as their names. The expected list is not alphabetical,
  // so the JSON has to keep insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : o3.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "model_id", "display_name", "vendor", "region", "category", "currency",
      "input_cache_hit_per_m", "input_cache_miss_per_m", "output_per_m", "has_cache_tiers",
      "source", "source_label", "source_url", "verified_date", "needs_user_config", "configured",
      "usd_to_cny"};
  EXPECT_EQ(keys, want);
}

TEST_F(PricingStore, VendorBillingMarksThePriceApiVerified) {
  const auto c = save_connection(Json{{"name", "a"}, {"model_id", "claude-sonnet-4-6"}});
  // A usage row with a cost of 0.0 does not verify the price, so the source remains official.
  upsert_api_usage(c, "2026-06-01", "claude-sonnet-4-6", 1, 1, 0, 0.0, "USD");
  EXPECT_EQ(resolve_effective_pricing("claude-sonnet-4-6")->source, "official");

  // The positive cost on 2026-06-03 is what verifies the model, and its day appears in the label
  // below.
  upsert_api_usage(c, "2026-06-03", "claude-sonnet-4-6", 1, 1, 0, 4.2, "USD");
  save_pricing_override("claude-sonnet-4-6", Json{{"output_per_m", 14.0}, {"currency", "USD"}});
  set_usd_to_cny(7.1);
  const auto p = resolve_effective_pricing("Claude-Sonnet-4-6");
  ASSERT_TRUE(p);
  // Verification outranks the override in the source and label, yet the override's output price of
  // 14.0 still applies. The input prices, 0.3 and 3.0, are the ones it left alone.
  EXPECT_EQ(p->source, "api_verified");
  EXPECT_EQ(p->source_label, "API 直连验证 · 2026-06-03");
  EXPECT_EQ(p->output_per_m, 14.0);
  EXPECT_EQ(p->input_cache_hit_per_m, 0.3);
  EXPECT_EQ(p->input_cache_miss_per_m, 3.0);
  EXPECT_EQ(p->usd_to_cny, 7.1);
  EXPECT_EQ(get_api_verified_usage("claude-sonnet-4-6")->at("total_cost"), 4.2);
  EXPECT_FALSE(get_api_verified_usage("gpt-4o"));
}

// Views load the settings once and price many rows with them; the result must
// be what the per-call reader gives.
TEST_F(PricingStore, LoadedSettingsGiveTheSamePricing) {
  const auto c = save_connection(Json{{"name", "a"}, {"model_id", "m"}});
  upsert_api_usage(c, "2026-06-01", "gpt-4o", 1, 1, 0, 3.0, "USD");
  upsert_api_usage(c, "2026-06-02", "gpt-4o", 1, 1, 0, 0.0, "CNY");  // first currency: no cost
  upsert_api_usage(c, "2026-06-02", "o3", 1, 1, 0, 1.0, "EUR");
  upsert_api_usage(c, "2026-06-05", "o3", 1, 1, 0, 2.0, "USD");
  upsert_api_usage(c, "2026-06-04", "deepseek-v4-pro", 1, 1, 0, 2.0);
  // The overrides cover a zero hit price, a zero output price and an empty note, so that the two
  // readers are compared on the special cases too.
  save_pricing_override("deepseek-v4-flash", Json{{"input_cache_hit_per_m", 0.0}});
  save_pricing_override("gpt-4o-mini", Json{{"output_per_m", 0.0}});
  save_pricing_override("o3", Json{{"input_per_m", 9.0}, {"source_note", ""}});
  set_usd_to_cny(6.95);

  // Loaded after the last write, so both readers work from the same stored state.
  const PricingSettings settings = load_pricing_settings();
  EXPECT_EQ(settings.usd_to_cny, 6.95);
  // The list mixes an alias, models with and without overrides or usage, an unknown name and empty
  // text. Optionals are compared, so two empty results also count as equal.
  for (const char* name : {"gpt-4o", "o3", "o3-mini", "deepseek-v4-pro", "deepseek-chat",
                           "gpt-4o-mini", "claude-opus-4-8", "unknown-model", ""}) {
    EXPECT_EQ(resolve_effective_pricing(name, settings), resolve_effective_pricing(name)) << name;
  }
  // The date is that of the EUR row, not of the later USD row from 2026-06-05: one currency
  // decides, and EUR sorts before USD.
  EXPECT_EQ(resolve_effective_pricing("o3", settings)->source_label, "API 直连验证 · 2026-06-02");
  // CNY sorts before USD and its cost is 0.0, so the 3.0 USD does not verify this model.
  EXPECT_EQ(resolve_effective_pricing("gpt-4o", settings)->source, "official");
}

TEST_F(PricingStore, WasteRatios) {
  // The values stand in the order high frequency, cache miss, large output; the setter takes its
  // arguments in the same order.
  EXPECT_EQ(get_waste_ratios(), (WasteRatios{0.3, 0.8, 0.5}));
  EXPECT_FALSE(stored("waste.high_freq_ratio"));  // a read keeps nothing

  // An empty stored value counts as unset: the setter below fills it with 0.5, and writes the
  // default 0.3 for the ratio that was passed as nullopt.
  store("waste.large_output_ratio", "");
  set_waste_ratios(std::nullopt, 0.25);
  EXPECT_EQ(stored("waste.cache_miss_ratio"), "0.25");
  EXPECT_EQ(stored("waste.high_freq_ratio"), "0.3");
  EXPECT_EQ(stored("waste.large_output_ratio"), "0.5");
  // The ratio left as nullopt keeps its stored 0.25 and does not go back to the default 0.8.
  set_waste_ratios(1.0, std::nullopt, 0.125);
  EXPECT_EQ(stored("waste.high_freq_ratio"), "1.0");
  EXPECT_EQ(get_waste_ratios(), (WasteRatios{1.0, 0.25, 0.125}));
  EXPECT_EQ(get_waste_ratios().to_json(),
            Json::parse(R"({"high_freq_ratio":1.0,"cache_miss_ratio":0.25,"large_output_ratio":0.125})"));

  {
    // With the caller's connection nothing is committed here.
    Db db = get_db();
    // Runs before BEGIN, so it is committed by itself and the later rollback does not bring the
    // old rows back.
    db.exec("DELETE FROM app_settings");
    db.exec("BEGIN");
    ensure_waste_ratio_defaults(&db);
    // The defaults are visible on this connection inside its open transaction; the rollback must
    // then remove them, which it could not do after a commit.
    EXPECT_EQ(get_setting(db, "waste.cache_miss_ratio"), "0.8");
    db.exec("ROLLBACK");
  }
  EXPECT_FALSE(stored("waste.cache_miss_ratio"));
  // Without a connection the function uses its own and commits, so the value is seen by a later
  // reader.
  ensure_waste_ratio_defaults();
  EXPECT_EQ(stored("waste.cache_miss_ratio"), "0.8");

  // Unlike the exchange rate, which falls back to its default, a ratio that is not a number raises
  // an error.
  store("waste.high_freq_ratio", "lots");
  EXPECT_THROW(get_waste_ratios(), std::invalid_argument);
}

TEST_F(PricingStore, AccountBalances) {
  EXPECT_FALSE(get_account_balance("vendor:DeepSeek"));
  // An empty list is still a JSON object, not null.
  EXPECT_EQ(list_account_balances(), Json::object());
  save_account_balance("vendor:DeepSeek", 100.5);
  save_account_balance("api:3", 42.0, "API · 主账号");
  // Saving under an existing key replaces both balance and label, so 100.5 becomes 80.0 and no
  // second entry appears.
  save_account_balance("vendor:DeepSeek", 80.0, "充值");
  EXPECT_EQ(get_account_balance("vendor:DeepSeek"), 80.0);
  // The result is an object keyed by account, and each entry repeats its key.
  EXPECT_EQ(list_account_balances(), Json::parse(R"({
    "api:3":{"key":"api:3","balance_cny":42.0,"label":"API · 主账号","updated_at":"2026-06-05T08:30:00Z"},
    "vendor:DeepSeek":{"key":"vendor:DeepSeek","balance_cny":80.0,"label":"充值","updated_at":"2026-06-05T08:30:00Z"}})"));
  delete_account_balance("api:3");
  EXPECT_FALSE(get_account_balance("api:3"));
  EXPECT_EQ(list_account_balances().size(), 1u);
}

}  // namespace
}  // namespace abacor
