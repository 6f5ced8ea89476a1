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

namespace {

namespace fs = std::filesystem;
using namespace abacor::ingest;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string chat_text(std::size_t bytes, std::size_t seed) {
  std::string text;
  text.reserve(bytes);
  const char* words[] = {"refactor ", "the ", "parser ", "so ", "that ", "中文说明 ", "tests ", "pass\\n"};
  for (std::size_t i = seed; text.size() < bytes; ++i) text += words[i % 8];
  return text;
}

void make_cursor_db(const fs::path& path, std::size_t target_mb) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  const std::size_t bubbles = 20000;
  // About 85% of the bytes are bubbles, the rest checkpoints and diffs.
  const std::size_t bubble_bytes = target_mb * 1024 * 1024 * 85 / 100 / bubbles;
  const std::size_t other_bytes = target_mb * 1024 * 1024 * 15 / 100 / 4000;
  SQLite::Transaction tx(db);
  SQLite::Statement put(db, "INSERT INTO cursorDiskKV VALUES (?, ?)");
  const auto insert = [&](const std::string& key, const std::string& value) {
    put.bind(1, key);
    put.bind(2, value);
    put.exec();
    put.reset();
  };
  const std::string text = chat_text(bubble_bytes, 0);
  for (std::size_t i = 0; i < bubbles; ++i) {
    insert("bubbleId:composer-" + std::to_string(i % 300) + ":" + std::to_string(i),
           R"({"_v":3,"type":)" + std::to_string(1 + i % 2) + R"(,"bubbleId":")" + std::to_string(i) +
               R"(","text":")" + text + R"(","tokenCount":{"inputTokens":0,"outputTokens":0},"createdAt":)" +
               std::to_string(1750000000000 + i * 1000) + "}");
  }
  for (std::size_t i = 0; i < 300; ++i) {
    insert("composerData:composer-" + std::to_string(i),
           R"({"_v":10,"composerId":"composer-)" + std::to_string(i) + R"(","name":"对话 )" + std::to_string(i) +
               R"(","createdAt":)" + std::to_string(1750000000000 + i * 60000) +
               R"(,"modelConfig":{"modelName":"default"},"contextTokensUsed":)" + std::to_string(1000 + i * 37) +
               R"(,"promptTokenBreakdown":{"totalUsedTokens":0,"categories":[{"id":"rules","estimatedTokens":900}]},)"
               R"("workspaceIdentifier":{"uri":{"$mid":1,"external":"file:///home/u/app"}},"fullConversationHeadersOnly":[)" +
               std::string(2000, ' ') + "]}");
  }
  const std::string blob = chat_text(other_bytes, 3);
  for (std::size_t i = 0; i < 2000; ++i) {
    insert("checkpointId:c:" + std::to_string(i), R"({"files":[],"text":")" + blob + "\"}");
    insert("codeBlockDiff:c:" + std::to_string(i), R"({"diff":")" + blob + "\"}");
  }
  tx.commit();
}

void make_continue_folder(const fs::path& root) {
  fs::create_directories(root / "sessions");
  std::string index = "[";
  for (int s = 0; s < 2000; ++s) {
    const std::string id = "session-" + std::to_string(s);
    index += (s ? "," : "") + (R"({"sessionId":")" + id + R"(","title":"会话","dateCreated":1750000000000})");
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
