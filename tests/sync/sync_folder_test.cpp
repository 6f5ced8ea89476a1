// Two stores in one process sharing a sync folder: events, replacements
// and deletions go across once, in order; files the sync tool left
// incomplete, duplicated or of a newer format wait with a reason; nothing
// private is written.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/schema.h"
#include "abacor/sync/device.h"
#include "abacor/sync/segment_file.h"
#include "abacor/sync/sync_folder.h"
#include "abacor/util/period.h"
#include "abacor/views/dashboard_view.h"
#include "abacor/views/ledger_view.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using abacor::Db;
using abacor::get_db;
using abacor::ingest::UsageEvent;
using abacor::testing::read_file;
using abacor::testing::scalar;
using abacor::testing::TempEnv;
using abacor::testing::write_file;
namespace sync = abacor::sync;

UsageEvent event(const std::string& ts, std::int64_t in, std::int64_t out, const std::string& project = "shop") {
  UsageEvent e;
  e.source = "claude";
  e.timestamp = ts;
  e.event_type = "message";
  e.model = "claude-sonnet-4-5";
  e.input_tokens = in;
  e.output_tokens = out;
  e.raw_json = R"({"prompt":"SECRET PROMPT TEXT"})";
  e.session_id = "s1";
  e.project = project;
  e.data_origin = "real";
  return e;
}

// `text` gzip-compressed, as a segment file holds it.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A reply without what stays account-wide under a device filter (budgets
// and what is left of them) and without the bill formulas' terms.
abacor::Json without_account_wide(abacor::Json j) {
  if (j.is_array()) {
    for (auto& e : j) e = without_account_wide(e);
  } else if (j.is_object()) {
    abacor::Json out = abacor::Json::object();
    for (auto& [k, v] : j.items()) {
      if (k.find("budget") == std::string::npos && k.find("remaining") == std::string::npos &&
          k.find("formula") == std::string::npos) {
        out[k] = without_account_wide(v);
      }
    }
    return out;
  }
  return j;
}

// Two data folders ("a", "b") and one sync folder; use(x) points the
// process's store at x.
class TwoStores : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = env_.dir() / "shared";
    fs::create_directories(shared_);
    env_.set("ABACOR_SYNC_DIR", shared_.string());
  }
  void use(const std::string& name) {
    env_.set("ABACOR_DATA_DIR", (env_.dir() / name).string());
    abacor::init_db();
  }
  sync::SyncResult sync_on(const std::string& name) {
    use(name);
    return sync::run_sync();
  }
  // Events, input and output tokens, cache reads of the store in use, over
  // `events` and over the rollup the views read.
  std::string totals() {
    Db db = get_db();
    abacor::ensure_event_rollup(db);
    return std::to_string(scalar(db, "SELECT COUNT(*) FROM events")) + "/" +
           std::to_string(scalar(db, "SELECT COALESCE(SUM(input_tokens), 0) FROM events")) + "/" +
           std::to_string(scalar(db, "SELECT COALESCE(SUM(output_tokens), 0) FROM events")) + "/" +
           std::to_string(scalar(db, "SELECT COALESCE(SUM(cache_read_tokens), 0) FROM claude_cache_tokens")) +
           " rollup " + std::to_string(scalar(db, "SELECT COALESCE(SUM(input_tokens), 0) FROM event_rollup"));
  }
  std::string device_id() {
    Db db = get_db();
    return sync::this_device(db).id;
  }
  std::vector<fs::path> segments_of(const std::string& device) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(shared_ / device)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  TempEnv env_;
  fs::path shared_;
};

TEST_F(TwoStores, EventsReplacementsAndDeletionsReachTheOtherStoreOnce) {
  use("a");
  auto cached = event("2026-06-01T10:00:00Z", 100, 10);
  cached.claude_cache = abacor::ClaudeCacheTokens{.cache_read_tokens = 7000, .cache_creation_tokens = 30};
  abacor::ingest::insert_events({cached, event("2026-06-01T11:00:00Z", 200, 20),
                                 event("2026-06-02T09:00:00Z", 300, 30)});
  use("b");
  abacor::ingest::insert_events({event("2026-06-03T09:00:00Z", 5, 1)});

  EXPECT_EQ(sync_on("a").records_written, 3);
  const auto b = sync_on("b");
  EXPECT_EQ(b.records_written, 1);
  EXPECT_EQ(b.records_imported, 3);
  sync_on("a");
  EXPECT_EQ(totals(), "4/605/61/7000 rollup 605");
  use("b");
  EXPECT_EQ(totals(), "4/605/61/7000 rollup 605");

  // Syncing again imports nothing twice and writes nothing new.
  EXPECT_EQ(sync_on("a").records_imported + sync_on("a").records_written, 0);
  EXPECT_EQ(sync_on("b").records_imported, 0);
  EXPECT_EQ(totals(), "4/605/61/7000 rollup 605");

  // On a: one event replaced in place, one deleted, one new.
  use("a");
  {
    Db db = get_db();
    const std::string local = " AND id NOT IN (SELECT event_id FROM sync_event_devices)";
    db.exec("UPDATE events SET input_tokens = 150, output_tokens = 15 WHERE input_tokens = 100" + local);
    db.exec("UPDATE claude_cache_tokens SET cache_read_tokens = 9000");
    abacor::delete_events(db, "input_tokens = 300");
  }
  abacor::ingest::insert_events({event("2026-06-04T09:00:00Z", 1000, 100)});
  EXPECT_EQ(sync_on("a").records_written, 3);
  use("a");
  const std::string a_totals = totals();
  EXPECT_EQ(a_totals, "4/1355/136/9000 rollup 1355");
  EXPECT_EQ(sync_on("b").records_imported, 3);
  use("b");
  EXPECT_EQ(totals(), a_totals);

  // b's view of the devices: itself and a, with a's name and event count.
  Db db = get_db();
  const auto status = sync::sync_status(db);
  ASSERT_EQ(status["devices"].size(), 2u);
  EXPECT_EQ(status["devices"][0]["this_device"], true);
  EXPECT_EQ(status["devices"][0]["events"], 1);
  EXPECT_EQ(status["devices"][1]["events"], 3);
  EXPECT_EQ(status["devices"][1]["name"], sync::host_name());
  EXPECT_TRUE(status["skips"].empty());
}

TEST_F(TwoStores, FilesNotReadyWaitWithAReasonAndAreImportedWhenWhole) {
  use("a");
  abacor::ingest::insert_events({event("2026-06-01T10:00:00Z", 100, 10)});
  sync_on("a");
  abacor::ingest::insert_events({event("2026-06-02T10:00:00Z", 200, 20)});
  sync_on("a");
  const std::string a = device_id();
  const auto files = segments_of(a);
  ASSERT_EQ(files.size(), 2u);
  const std::string first = read_file(files[0]);

  const std::string head = R"({"abacor_segment":FORMAT,"device_id":")" + a +
                           R"(","device_name":"a","seq":1,"written_at":"2026-06-01T10:00:00Z","records":1})" "\n";
  const auto with_format = [&](const char* format) {
    std::string h = head;
    h.replace(h.find("FORMAT"), 6, format);
    return h;
  };
  struct Case {
    const char* what;
    std::string bytes;  // what the first segment holds while b syncs
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"half synced", first.substr(0, first.size() / 2), "不完整"},
      {"gzip trailer cut", first.substr(0, first.size() - 4), "不完整"},
      {"whole stream, records missing", gzip(with_format("1")), "不完整"},
      {"newer format", gzip(with_format("2") + R"({"end":1})" "\n"), "比本程序新"},
      {"corrupt", first.substr(0, 12) + std::string(first.size() - 12, 'x'), "损坏"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(files[0], c.bytes);
    const auto r = sync_on("b");
    EXPECT_EQ(r.records_imported, 0);
    EXPECT_EQ(r.segments_skipped, 1);
    use("b");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_skips WHERE reason LIKE '%" + std::string(c.reason) + "%'"), 1);
  }
  // The first missing (not synced yet): the second waits for it.
  fs::remove(files[0]);
  EXPECT_EQ(sync_on("b").records_imported, 0);
  use("b");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_skips WHERE reason LIKE '%等待分段 1%'"), 1);
  // Whole again (the sync tool caught up): both segments come in, in order,
  // and the reasons go.
  write_file(files[0], first);
  const auto r = sync_on("b");
  EXPECT_EQ(r.segments_imported, 2);
  use("b");
  EXPECT_EQ(totals(), "2/300/30/0 rollup 300");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_skips"), 0);

  // A copy the sync tool made of an imported segment is passed over with
  // a reason and never counted again.
  fs::copy_file(files[1], files[1].parent_path() / "000000000002 (1).seg.gz");
  EXPECT_EQ(sync_on("b").records_imported, 0);
  use("b");
  EXPECT_EQ(totals(), "2/300/30/0 rollup 300");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_skips WHERE reason LIKE '%副本%'"), 1);
}

TEST_F(TwoStores, SegmentsHoldNoPromptTextAndProjectsCanBeLeftOut) {
  use("a");
  auto demo = event("2026-06-01T12:00:00Z", 9, 9);
  demo.data_origin = "demo";
  abacor::ingest::insert_events({event("2026-06-01T10:00:00Z", 100, 10, "secret-project"), demo});
  {
    Db db = get_db();
    db.exec("INSERT INTO sync_settings (key, value) VALUES ('share_projects', 'false')");
  }
  EXPECT_EQ(sync_on("a").records_written, 1);  // the demo event stays home
  const auto files = segments_of(device_id());
  ASSERT_EQ(files.size(), 1u);
  const auto d = sync::decode_segment(read_file(files[0]));
  ASSERT_TRUE(d.segment);
  ASSERT_EQ(d.segment->records.size(), 1u);
  EXPECT_FALSE(d.segment->records[0].event.raw_json);
  EXPECT_FALSE(d.segment->records[0].event.project);
  EXPECT_FALSE(d.segment->records[0].event.session_id);
  EXPECT_EQ(d.segment->records[0].event.input_tokens, 100);
  // Nothing else was written to the shared folder: one sub-folder, no store.
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(shared_)) {
    ++entries;
    EXPECT_EQ(e.path().string().find(".db"), std::string::npos);
  }
  EXPECT_EQ(entries, 2u);
}

// Each device's figures, read on a store holding both, equal what that
// device's own store showed before the sync: totals, estimate, bill, per
// tool, per day and the bill overview (no budgets set), over all time and over a period in UTC+8.
TEST_F(TwoStores, DeviceFilterGivesEachDevicesOwnFigures) {
  const auto with_cache = [](UsageEvent e, std::int64_t read, std::int64_t write) {
    e.claude_cache = abacor::ClaudeCacheTokens{.cache_read_tokens = read, .cache_creation_tokens = write};
    return e;
  };
  auto other_model = event("2026-06-02T17:30:00Z", 40000, 900);
  other_model.model = "deepseek-chat";
  other_model.source = "manual";
  use("a");
  abacor::ingest::insert_events({with_cache(event("2026-06-01T15:59:00Z", 1200, 300), 250000, 4000),
                                 event("2026-06-01T16:00:00Z", 7, 5), other_model});
  use("b");
  auto unknown = event("2026-06-02T03:00:00Z", 500, 50);
  unknown.model = "home-grown-model";
  abacor::ingest::insert_events({with_cache(event("2026-06-02T01:00:00Z", 800, 80), 9000, 100), unknown,
                                 event("2026-06-03T12:00:00Z", 60, 6)});

  const abacor::TimeZone plus8{480};
  const auto period = abacor::resolve_period(std::nullopt, std::string("2026-06-02"), std::string("2026-06-02"),
                                             plus8, abacor::now_utc());
  ASSERT_TRUE(period);
  const auto figures = [&](const std::optional<sync::DeviceFilter>& device) {
    abacor::Json j;
    for (const abacor::Period* p : {static_cast<const abacor::Period*>(nullptr), &*period}) {
      j.push_back(abacor::views::dashboard_summary(p, device));
      j.push_back(abacor::views::dashboard_by_tool(p, device));
      j.push_back(abacor::views::dashboard_by_day(p, plus8, device));
      j.push_back(without_account_wide(abacor::views::ledger_summary(p, plus8, device)));
    }
    return j;
  };
  use("a");
  abacor::ingest::regenerate_summary_public(true);
  const auto a_alone = figures(std::nullopt);
  const std::string a = device_id();
  use("b");
  abacor::ingest::regenerate_summary_public(true);
  const auto b_alone = figures(std::nullopt);
  sync_on("a");
  sync_on("b");

  Db db = get_db();
  EXPECT_EQ(figures(sync::device_filter_of(db, "this")).dump(2), b_alone.dump(2));
  EXPECT_EQ(figures(sync::device_filter_of(db, a)).dump(2), a_alone.dump(2));
  EXPECT_NE(figures(std::nullopt)[0]["total_events"], b_alone[0]["total_events"]);
  EXPECT_FALSE(sync::device_filter_of(db, "all"));
  EXPECT_THROW(sync::device_filter_of(db, "0123456789abcdef0123456789abcdef"), std::invalid_argument);

  // A deletion on a leaves a's figures as a's store shows them.
  use("a");
  {
    Db adb = get_db();
    abacor::delete_events(adb, "input_tokens = 1200");
  }
  abacor::ingest::regenerate_summary_public(true);
  const auto a_after = figures(std::nullopt);
  sync_on("a");
  sync_on("b");
  EXPECT_EQ(figures(sync::device_filter_of(db, a)).dump(2), a_after.dump(2));
  EXPECT_EQ(figures(sync::device_filter_of(db, "this")).dump(2), b_alone.dump(2));

  // Imported events changed or removed on b itself (a repair, the archive),
  // and the same done on a without a sync: the figures stay each device's.
  // Without the rollup's triggers b's "this" would lose or gain them.
  const auto alter = [] {
    Db d = get_db();
    d.exec("UPDATE events SET model = 'claude-opus-4-1', output_tokens = 99 WHERE input_tokens = 7");
    abacor::delete_events(d, "input_tokens = 40000");
  };
  use("a");
  alter();
  abacor::ingest::regenerate_summary_public(true);
  Db adb = get_db();  // a holds b's events too by now: a's own are "this"
  const auto a_altered = figures(sync::device_filter_of(adb, "this"));
  use("b");
  alter();
  abacor::ingest::regenerate_summary_public(true);
  EXPECT_EQ(figures(sync::device_filter_of(db, a)).dump(2), a_altered.dump(2));
  EXPECT_EQ(figures(sync::device_filter_of(db, "this")).dump(2), b_alone.dump(2));
}

TEST(SegmentFile, NamesAndFormatVersions) {
  EXPECT_EQ(sync::segment_file_name(42), "000000000042.seg.gz");
  EXPECT_EQ(sync::segment_seq("000000000042.seg.gz"), 42);
  for (const char* other : {"000000000042 (1).seg.gz", ".000000000042.seg.gz.tmp", "000000000000.seg.gz",
                            "00000000004a.seg.gz", "000000000042.seg"}) {
    EXPECT_FALSE(sync::segment_seq(other)) << other;
  }
}

}  // namespace
