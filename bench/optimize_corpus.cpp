/*
 * Builds a store of random but repeatable usage events on disk and returns its directory. A marker
 * file holding the corpus version decides between reuse and a full rebuild. A rebuild empties the
 * directory, points ABACOR_DATA_DIR at it, prepares the store and inserts the events in batches,
 * about half of them with text from the matching samples; the marker is written last.
 */
#include "optimize_corpus.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/store/schema.h"
#include "abacor/util/json.h"

namespace abacor::bench {

namespace fs = std::filesystem;

namespace {

// Raise this when the generated events change, or stores already on disk are reused with the old
// contents. It must hold no spaces, as the marker is read back as one word.
constexpr const char* CORPUS_VERSION = "1";
constexpr std::size_t BATCH = 20'000;

// Outputs a rule matches, and plain assistant prose that none does.
const char* const MATCHING[] = {
    "$ git status\nOn branch main\nChanges not staged for commit:\n\tmodified:   src/app.cpp\n",
    "$ pytest -q tests/\n....F..\nFAILED tests/test_api.py::test_upload - AssertionError: 404\n",
    "$ npm run build\n> tsc -p .\ncompiling 214 modules\nbuild succeeded in 12.3s\n",
    "$ find . -name '*.h'\n./core/a.h\n./core/b.h\n./desktop/platform.h\n",
    "Traceback (most recent call last):\n  File \"main.py\", line 3\nValueError: bad value\n",
    "$ git log --oneline -5\nf38e861 Benchmark corpus\naa369dd Design documents\n",
};
constexpr const char* PROSE =
    "The function reads the configuration, validates every field and returns a result object; "
    "测试用例覆盖了边界情况。 ";

std::string raw_json(std::mt19937_64& rng, bool matching) {
  std::string text = matching ? MATCHING[rng() % std::size(MATCHING)] : "";
  // A target of 500 to 1499 bytes. Prose is added in whole copies, so the text can run past it but
  // no multi-byte character is cut.
  const std::size_t len = 500 + rng() % 1000;
  while (text.size() < len) text += PROSE;
  return dump_json(Json{{"type", "tool_result"}, {"content", text}});
}

void fill(std::size_t n) {
  const char* sources[] = {"claude", "cursor", "continue", "codeium", "echobird", "graphify",
                           "manual", "copilot"};
  const char* models[] = {"claude-sonnet-4-6", "claude-opus-4-8",  "claude-haiku-4-5",
                          "gpt-4o",            "gpt-4o-mini",      "o3",
                          "deepseek-chat",     "deepseek-v4-pro",  "qwen-max",
                          "glm-4.6",           "kimi-k2",          "mystery-model-x",
                          "claude-3-5-sonnet-20241022", "gpt-4.1", nullptr, ""};
  std::mt19937_64 rng(20261215);
  std::vector<ingest::UsageEvent> batch;
  batch.reserve(BATCH);
  for (std::size_t i = 0; i < n; ++i) {
    ingest::UsageEvent e;
    e.source = sources[rng() % std::size(sources)];
    // Spreads the events in order over October to December: with n = 1,000,000, event 333,333
    // gives month 10 and event 333,334 month 11.
    e.timestamp = "2026-" + std::to_string(10 + i * 3 / n) + "-15T10:00:00Z";
    e.event_type = rng() % 10 == 0 ? "composer_context" : "tool_result";
    if (const char* m = models[rng() % std::size(models)]) e.model = m;
    e.input_tokens = static_cast<std::int64_t>(200 + rng() % 40'000);
    e.output_tokens = static_cast<std::int64_t>(20 + rng() % 3'200);
    e.cache_hit = static_cast<int>(rng() % 3);
    e.raw_json = raw_json(rng, rng() % 2 == 0);
    batch.push_back(std::move(e));
    // The second test sends the last, partly filled batch: 50,000 events go in as 20,000, 20,000
    // and 10,000.
    if (batch.size() == BATCH || i + 1 == n) {
      ingest::insert_events(batch);
      batch.clear();
      if ((i + 1) % 200'000 == 0) std::fprintf(stderr, "  %zu events\n", i + 1);
    }
  }
}

}  // namespace

fs::path optimize_store(std::size_t events) {
  const fs::path dir = fs::temp_directory_path() / ("abacor-optimize-" + std::to_string(events));
  const fs::path marker = dir / "corpus-complete";
  {
    std::ifstream in(marker);
    std::string version;
    if (in >> version && version == CORPUS_VERSION) return dir;
  }
  std::fprintf(stderr, "building a store of %zu events in %s (once)\n", events, dir.c_str());
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  init_db();
  fill(events);
  // Written last, so an interrupted build has no marker and is started over from an empty
  // directory.
  std::ofstream(marker) << CORPUS_VERSION << '\n';
  return dir;
}

}  // namespace abacor::bench
