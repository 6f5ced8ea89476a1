// Local readers on large inputs. A Cursor global state database of about
// 1 GB (pass the size in MB as the first argument) shaped like a real one:
// 20,000 bubbles with token counts 0 and long chat texts, 300 composers with
// context sizes, checkpointId: and codeBlockDiff: families. Measures the
// light ingest (composers only), the full ingest, the cached bubble count
// and the peak resident size. Then a Continue folder of 2,000 sessions,
// ingested once and stored, and ingested again with nothing new.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/store/schema.h"
#include "bench_process.h"
#include "cursor_corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace abacor::ingest;
using abacor::bench::chat_text;
using abacor::bench::make_cursor_db;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


void make_continue_folder(const fs::path& root) {
  fs::create_directories(root / "sessions");
  std::string index = "[";
  for (int s = 0; s < 2000; ++s) {
    const std::string id = "session-" + std::to_string(s);
    if (s) index += ",";
    index += R"({"sessionId":")" + id + R"(","title":"会话","dateCreated":1750000000000})";
    std::string history;
    for (int m = 0; m < 10; ++m) {
      if (m) history += ",";
      history += m % 2 == 0 ? R"({"message":{"role":"user","content":")" + chat_text(400, m) + R"("}})"
                            : R"({"message":{"role":"assistant","content":")" + chat_text(800, m) +
                                  R"(","usage":{"promptTokens":1200,"completionTokens":300}}})";
    }
    FILE* f = std::fopen((root / "sessions" / (id + ".json")).c_str(), "wb");
    const std::string doc = R"({"sessionId":")" + id + R"(","workspaceDirectory":"/w","history":[)" + history + "]}";
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
  }
  index += "]";
  FILE* f = std::fopen((root / "sessions" / "sessions.json").c_str(), "wb");
  std::fwrite(index.data(), 1, index.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t target_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("abacor-bench-readers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("ABACOR_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("CONTINUE_GLOBAL_DIR", (dir / "continue").c_str(), 1);
  abacor::init_db();

  const fs::path db = dir / "state.vscdb";
  auto start = Clock::now();
  make_cursor_db(db, target_mb);
  std::printf("cursor db: %.0f MB written in %.1f s\n", static_cast<double>(fs::file_size(db)) / 1048576.0,
              ms_since(start) / 1000);

  abacor::bench::reset_peak_rss();
  const long rss_before = abacor::bench::status_kb(0, "VmRSS:");
  start = Clock::now();
  const auto light = ingest_cursor_composers_light(db);
  std::printf("light ingest: %zu composers in %.1f ms (goal 200)\n", light.size(), ms_since(start));
  start = Clock::now();
  const auto full = ingest_cursor_vscdb_file(db);
  std::printf("full ingest: %zu events in %.1f ms (goal 3000)\n", full.size(), ms_since(start));
  start = Clock::now();
  const auto first_count = count_cursor_vscdb_events(db);
  std::printf("bubble count, uncached: %lld in %.1f ms\n", static_cast<long long>(first_count), ms_since(start));
  start = Clock::now();
  count_cursor_vscdb_events(db);
  std::printf("bubble count, cached: %.3f ms (goal < 1)\n", ms_since(start));
  std::printf("peak resident: %.1f MB above the %.1f MB before (goal < 64)\n",
              static_cast<double>(abacor::bench::status_kb(0, "VmHWM:") - rss_before) / 1024.0,
              static_cast<double>(rss_before) / 1024.0);

  make_continue_folder(dir / "continue");
  start = Clock::now();
  const auto first = ingest_continue_all();
  std::printf("continue first ingest: %zu events in %.1f ms\n", first.size(), ms_since(start));
  insert_events(first);
  start = Clock::now();
  const auto again = ingest_continue_all();
  std::printf("continue ingest, nothing new: %zu events in %.1f ms (goal 500)\n", again.size(), ms_since(start));

  fs::remove_all(dir);
  return 0;
}
