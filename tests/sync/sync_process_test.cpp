// Two real `abacor serve` processes, each on its own data folder, sharing
// one sync folder: each sees both devices' totals exactly, through
// replacements, a segment still syncing, a copy the sync tool made, and
// segments written while the other process reads them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "abacor/util/json.h"
#include "support/import_process.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using abacor::Json;
using abacor::testing::read_file;
using abacor::testing::ServeProcess;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

abacor::ingest::UsageEvent event(int day, std::int64_t in, std::int64_t out) {
  abacor::ingest::UsageEvent e;
  e.source = "claude";
  e.timestamp = "2026-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z";
  e.event_type = "message";
  e.model = "claude-sonnet-4-5";
  e.input_tokens = in;
  e.output_tokens = out;
  e.data_origin = "real";
  return e;
}

Json json_of(const std::pair<int, std::string>& r) {
  EXPECT_EQ(r.first, 200) << r.second;
  return Json::parse(r.second);
}

// "events/tokens" of a service's all-time summary (of one device, or this machine).
std::string totals(const ServeProcess& s, const std::string& device = "") {
  const Json j = json_of(s.get("/api/dashboard/summary?since=2000-01-01" + (device.empty() ? "" : "&device=" + device)));
  return j["total_events"].dump() + "/" + j["total_tokens"].dump();
}

class TwoServices : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = env_.dir() / "shared";
    fs::create_directories(shared_);
    env_.set("ABACOR_SYNC_DIR", shared_.string());
    use("a");
    abacor::ingest::insert_events({event(1, 100, 10), event(2, 200, 20)});
    a_ = std::make_unique<ServeProcess>();
    use("b");
    abacor::ingest::insert_events({event(3, 1000, 100)});
    b_ = std::make_unique<ServeProcess>();
  }
  // Points this process's own writes at data folder `name`.
  void use(const std::string& name) {
    env_.set("ABACOR_DATA_DIR", (env_.dir() / name).string());
    abacor::init_db();
  }
  Json sync(const ServeProcess& s) { return json_of(s.post("/api/sync/run")); }

  TempEnv env_;
  fs::path shared_;
  std::unique_ptr<ServeProcess> a_, b_;
};

TEST_F(TwoServices, BothSeeBothDevicesExactly) {
  sync(*a_);
  sync(*b_);
  sync(*a_);
  EXPECT_EQ(totals(*a_), "3/1430");
  EXPECT_EQ(totals(*b_), "3/1430");

  const Json status = json_of(b_->get("/api/sync/status"));
  ASSERT_EQ(status["devices"].size(), 2u);
  const std::string a_id = status["devices"][1]["device_id"];
  EXPECT_EQ(totals(*b_, "this"), "1/1100");
  EXPECT_EQ(totals(*b_, a_id), "2/330");
  EXPECT_EQ(totals(*a_, a_id), "2/330");
  EXPECT_EQ(b_->get("/api/dashboard/by-tool?device=0123456789abcdef0123456789abcdef").first, 400);
  EXPECT_EQ(status["devices"][1]["events"], 2);
  EXPECT_FALSE(status["devices"][1]["last_segment_at"].is_null());

  // A replacement on a reaches b.
  use("a");
  {
    abacor::Db db = abacor::get_db();
    db.exec("UPDATE events SET input_tokens = 500 WHERE input_tokens = 200");
  }
  sync(*a_);
  EXPECT_EQ(sync(*b_)["records_imported"], 1);
  EXPECT_EQ(totals(*b_), "3/1730");
  EXPECT_EQ(totals(*a_), "3/1730");
}

TEST_F(TwoServices, SegmentsStillSyncingOrCopiedWaitAndCountOnce) {
  sync(*a_);
  sync(*b_);
  // a's next segment arrives half synced, and the sync tool copies the first.
  use("a");
  abacor::ingest::insert_events({event(4, 7, 3)});
  sync(*a_);
  const fs::path mine = shared_ / json_of(a_->get("/api/sync/status"))["device"]["id"].get<std::string>();
  const fs::path second = mine / "000000000002.seg.gz";
  const std::string whole = read_file(second);
  write_file(second, whole.substr(0, whole.size() / 2));
  fs::copy_file(mine / "000000000001.seg.gz", mine / "000000000001 (1).seg.gz");

  const Json r = sync(*b_);
  EXPECT_EQ(r["records_imported"], 0);
  EXPECT_EQ(totals(*b_), "3/1430");
  const Json skips = json_of(b_->get("/api/sync/status"))["skips"];
  ASSERT_EQ(skips.size(), 2u) << skips.dump();
  EXPECT_NE(skips.dump().find("不完整"), std::string::npos);
  EXPECT_NE(skips.dump().find("副本"), std::string::npos);

  write_file(second, whole);  // the sync tool caught up
  EXPECT_EQ(sync(*b_)["records_imported"], 1);
  EXPECT_EQ(totals(*b_), "4/1440");
  EXPECT_EQ(sync(*b_)["records_imported"], 0);
  EXPECT_EQ(totals(*b_), "4/1440");
}

// `abacor import` writes this device's segment and imports the other's,
// and says so.
TEST_F(TwoServices, ImportSyncsToo) {
  sync(*b_);
  use("a");
  std::string output;
  ASSERT_EQ(abacor::testing::run_import(-1, &output), 0) << output;
  EXPECT_NE(output.find("同步文件夹：写出 2 条记录，导入其他设备 1 条记录"), std::string::npos) << output;
  EXPECT_EQ(totals(*a_), "3/1430");
}

TEST_F(TwoServices, SegmentsWrittenWhileTheOtherReads) {
  constexpr int ROUNDS = 15;
  use("a");  // the writer thread's inserts go to a
  std::thread writer([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      std::vector<abacor::ingest::UsageEvent> batch;
      for (int k = 0; k < 200; ++k) batch.push_back(event(5 + i % 20, 1, 1));
      abacor::ingest::insert_events(batch);
      a_->post("/api/sync/run");
    }
  });
  for (int i = 0; i < ROUNDS; ++i) b_->post("/api/sync/run");
  writer.join();
  sync(*a_);
  sync(*b_);
  const std::string expected = std::to_string(3 + ROUNDS * 200) + "/" + std::to_string(1430 + ROUNDS * 400);
  EXPECT_EQ(totals(*a_), expected);
  EXPECT_EQ(totals(*b_), expected);
}

}  // namespace
