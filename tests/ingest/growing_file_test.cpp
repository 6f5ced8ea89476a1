// A Claude Code log read while it is still being written (an upload as it
// arrives): the reader waits at the written end, ends at the final end, and
// gives up, having produced nothing, when the writing fails.
#include "abacor/ingest/growing_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

std::string claude_log(int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) {
    const std::string id = std::to_string(i);
    out += R"({"type":"assistant","timestamp":"2025-07-01T02:00:00.000Z","requestId":"r)" + id +
           R"(","message":{"id":"m)" + id + R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" +
           std::to_string(i + 1) + R"(,"output_tokens":2}}})" "\n";
    // Every third call is reported again with more output: one event each.
    if (i % 3 == 0) {
      out += R"({"type":"assistant","timestamp":"2025-07-01T02:00:01.000Z","requestId":"r)" + id +
             R"(","message":{"id":"m)" + id + R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" +
             std::to_string(i + 1) + R"(,"output_tokens":9}}})" "\n";
    }
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> read_all(const std::filesystem::path& path) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  parse_claude_jsonl(path, [&](UsageEvent&& e) { out.emplace_back(e.input_tokens, e.output_tokens); });
  return out;
}

// Writes `text` to `path` in uneven pieces that cut lines, telling `growing`
// after each; stops after `stop_after` bytes when given.
void write_slowly(const std::filesystem::path& path, const std::string& text, GrowingFile& growing,
                  std::size_t stop_after = std::string::npos) {
  std::FILE* f = std::fopen(path.string().c_str(), "ab");
  std::size_t at = 0;
  for (std::size_t piece = 7; at < text.size() && at < stop_after; piece = piece * 3 % 4093 + 1) {
    const std::size_t n = std::min({piece, text.size() - at, stop_after - at});
    std::fwrite(text.data() + at, 1, n, f);
    std::fflush(f);
    at += n;
    growing.grew(at);
    if (at % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::fclose(f);
}

TEST(GrowingFile, AReaderFollowsTheFileToItsFinalEnd) {
  abacor::testing::TempEnv env;
  const std::string text = claude_log(3000);
  const auto whole = env.dir() / "whole.jsonl";
  {
    std::FILE* f = std::fopen(whole.string().c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const auto expected = read_all(whole);
  ASSERT_EQ(expected.size(), 3000u);

  const auto path = env.dir() / "arriving.jsonl";
  std::fclose(std::fopen(path.string().c_str(), "wb"));
  GrowingFile growing(path);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  std::thread reader([&] { got = read_all(path); });
  write_slowly(path, text, growing);
  growing.complete();
  reader.join();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(GrowingFile::find(path), nullptr);
}

TEST(GrowingFile, AFailedWriteEndsTheReadWithNothingProduced) {
  abacor::testing::TempEnv env;
  const std::string text = claude_log(2000);
  const auto path = env.dir() / "cut.jsonl";
  std::fclose(std::fopen(path.string().c_str(), "wb"));
  std::size_t events = 0;
  bool threw = false;
  std::optional<GrowingFile> growing(std::in_place, path);
  std::thread reader([&] {
    try {
      parse_claude_jsonl(path, [&](UsageEvent&&) { ++events; });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  // A reader that began only after the writer gave up would read the half
  // file as an ordinary one; on a busy machine the thread can start late.
  // The state is held by the registry, `growing`, this lookup and, once it
  // has begun, the reader.
  while (GrowingFile::find(path).use_count() < 4) std::this_thread::yield();
  write_slowly(path, text, *growing, text.size() / 2);
  growing.reset();  // gone without complete(): the file failed
  reader.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(events, 0u);
}

}  // namespace
}  // namespace abacor::ingest
