/*
 * Builds a large synthetic store once under the temporary folder and hands back its directory on
 * later calls. views_store checks a marker file, and on a miss prepares the store, inserts events
 * in batches, regenerates the summaries, adds settings and finally writes the marker. fill_events
 * draws its events from a fixed-seed generator and the weighted source table, while timestamp_text
 * and raw_json shape two of their fields. The store is found through ABACOR_DATA_DIR, so that
 * variable must be set before the first call that opens it.
 */
#include "views_corpus.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "abacor/money/budgets.h"
#include "abacor/money/connection_records.h"
#include "abacor/api/app.h"
#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/ingest/event_store.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/money/balances.h"
#include "abacor/util/json.h"
#include "abacor/catalogue/vendors.h"

namespace abacor::bench {

namespace {

namespace fs = std::filesystem;

// Compared with the marker file's content, so changing it makes existing stores rebuild; change it
// whenever the generated data changes. It is read back with >>, so it must hold no whitespace.
constexpr const char* CORPUS_VERSION = "views-corpus-2";
constexpr std::size_t BATCH = 20'000;

struct SourceMix {
  const char* source;
  int weight;  // per mille of events
  std::vector<const char*> models;  // nullptr: a null model
  int cache_hit_pct;                // share of events with code 1 or 2
  const char* origin;
};

// About 40 distinct names across the sources.
const std::vector<SourceMix>& mix() {
  static const std::vector<SourceMix> m = {
      {"claude", 350,
       {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5", "claude-sonnet-4-6-20260301",
        "claude-opus-4-8-thinking", "<synthetic>"},
       70, "real"},
      {"cursor", 300,
       {"auto", "cursor-composer-1", "composer-2.5", "composer-2.5-fast", "gpt-5.4",
        "claude-sonnet-4-6", "gemini-3.1-pro", "cursor-grok-4.7", "gpt-5.2-codex", "cursor-small",
        ""},
       40, "real"},
      {"continue", 120,
       {"deepseek-chat", "deepseek-reasoner", "qwen-max-latest", "qwen3.6-max", "glm-5.1",
        "kimi-k2.6", "ollama/llama3.1:8b", "local-qwen2.5-coder", nullptr},
       30, "real"},
      {"codeium", 80, {"gpt-4o", "gpt-4o-mini", "windsurf-swe-1", "codeium-base"}, 20, "real"},
      {"manual", 50,
       {"doubao-seed-2.0-pro", "ernie-5.1", "hunyuan-3.5", "my-finetune-v3", "mistral-medium-3.5",
        nullptr},
       10, "real"},
      {"echobird", 40, {"deepseek-v4-pro", "gemini-2.5-flash", "o4-mini"}, 25, "real"},
      {"graphify", 30, {"gpt-5.5", "claude-haiku-4-5", "private-model-x"}, 25, "real"},
      {"copilot", 30, {"default", "gpt-4o", "o4-mini"}, 15, "demo"},
  };
  return m;
}

// Events per hour of the day (UTC+8 working hours weigh most).
constexpr std::array<int, 24> HOUR_WEIGHTS = {2, 1, 1, 1, 1, 2,  3,  5,  8,  12, 14, 13,
                                              9, 10, 14, 15, 14, 12, 8,  6,  6,  5,  4,  3};

std::string timestamp_text(std::chrono::system_clock::time_point t, int form, int millis) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  char buf[64];
  switch (form) {
    case 0:  // Claude Code: UTC with milliseconds
      gmtime_r(&secs, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      // Adding 1000 and dropping the first digit pads to three digits: 7 becomes 1007, then 007.
      return std::string(buf) + "." + std::to_string(1000 + millis).substr(1) + "Z";
    case 1: {  // an offset of +08:00
      // The instant is moved 8 hours ahead and formatted as if UTC, so the digits agree with the
      // +08:00 suffix: 02:00 UTC prints as 10:00:00+08:00.
      const std::time_t local = secs + 8 * 3600;
      gmtime_r(&local, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+08:00", &tm);
      return buf;
    }
    default:  // store form
      gmtime_r(&secs, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return buf;
  }
}

std::string raw_json(std::mt19937_64& rng, const std::string& model, std::int64_t in,
                     std::int64_t out) {
  static const std::string words =
      "The function reads the configuration, validates every field and returns a result "
      "object; 测试用例覆盖了边界情况。 ";
  std::string text;
  const std::size_t len = 700 + rng() % 500;
  while (text.size() < len) text += words;
  text.resize(len);
  // Keep whole UTF-8 characters only.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  // The loop has removed the continuation bytes, so a high bit here marks their lead byte. A
  // complete last character is dropped as well, which costs at most a few bytes.
  if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
  return dump_json(Json{{"type", "assistant"},
                        {"message", Json{{"model", model},
                                         {"usage", Json{{"input_tokens", in}, {"output_tokens", out}}},
                                         {"content", text}}}});
}

void fill_events(std::size_t n) {
  std::mt19937_64 rng(20260610);
  int total_weight = 0;
  for (const auto& s : mix()) total_weight += s.weight;
  std::discrete_distribution<int> hour_of(HOUR_WEIGHTS.begin(), HOUR_WEIGHTS.end());
  const auto end = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  const auto start = end - std::chrono::hours(24 * 365);
  const char* projects[] = {"/home/dev/abacor", "/home/dev/web-shop", "/home/dev/ml-pipeline",
                            "/home/dev/infra", "/home/dev/notes", "/home/dev/game"};

  std::vector<ingest::UsageEvent> batch;
  batch.reserve(BATCH);
  for (std::size_t i = 0; i < n; ++i) {
    // Walks the cumulative weights: a pick of 700 loses 350 for claude and 300 for cursor, and the
    // remaining 50 is below 120, so continue is chosen.
    int pick = static_cast<int>(rng() % static_cast<unsigned>(total_weight));
    const SourceMix* s = &mix()[0];
    for (const auto& candidate : mix()) {
      if (pick < candidate.weight) {
        s = &candidate;
        break;
      }
      pick -= candidate.weight;
    }
    // Events in time order over the year, the hour of day drawn by weight.
    const auto day = start + std::chrono::hours(24) * static_cast<long>(i * 365 / n);
    // The day index i * 365 / n stops at 364 and the added time is under 24 hours, so no event
    // lands after end.
    const auto t = day + std::chrono::hours(hour_of(rng)) + std::chrono::seconds(rng() % 3600);
    ingest::UsageEvent e;
    e.source = s->source;
    // Comparing through std::string tests the text; two const char* would compare addresses.
    // Sources other than these two get a random form.
    const int form = s->source == std::string("claude") ? 0
                     : s->source == std::string("cursor") ? 1
                                                            : static_cast<int>(rng() % 3);
    e.timestamp = timestamp_text(t - std::chrono::hours(8), form, static_cast<int>(rng() % 1000));
    e.event_type = "assistant";
    const char* model = s->models[rng() % s->models.size()];
    if (model) e.model = model;
    e.input_tokens = static_cast<std::int64_t>(200 + rng() % 40'000);
    e.output_tokens = static_cast<std::int64_t>(20 + rng() % 3'000);
    const int roll = static_cast<int>(rng() % 100);
    // roll is 0..99, so for claude's 70 the codes come out as 14% code 2 (multiples of 5), 56%
    // code 1 and 30% code 0.
    e.cache_hit = roll < s->cache_hit_pct ? (roll % 5 == 0 ? 2 : 1) : 0;
    // Claude Code's calls read and write the prompt cache, a few of them
    // past the 200K tier of long requests.
    if (s->source == std::string("claude")) {
      e.claude_cache = ClaudeCacheTokens{static_cast<std::int64_t>(rng() % 240'000),
                                         static_cast<std::int64_t>(rng() % 20'000)};
    }
    e.raw_json = raw_json(rng, model ? model : "", e.input_tokens, e.output_tokens);
    // 150 consecutive events share a session and 900 share a project, so a project holds six whole
    // sessions before the next takes over.
    e.session_id = "session-" + std::to_string(i / 150);
    e.project = projects[(i / 900) % 6];
    // Demonstration data: the demo tool, and a trial month early in the year.
    e.data_origin = s->origin;
    if (i < n / 12 && rng() % 10 == 0) e.data_origin = "demo";
    batch.push_back(std::move(e));
    // The second test flushes the last, partly filled batch. 200,000 is a multiple of BATCH, so
    // full batches do reach the progress line.
    if (batch.size() == BATCH || i + 1 == n) {
      ingest::insert_events(batch);
      batch.clear();
      if ((i + 1) % 200'000 == 0) std::fprintf(stderr, "  %zu events\n", i + 1);
    }
  }
}

void fill_settings() {
  set_usd_to_cny(7.18);
  save_pricing_override("gpt-4o", Json{{"currency", "USD"}, {"output_per_m", 9.0}});
  save_pricing_override("deepseek-v4-pro", Json{{"input_cache_miss_per_m", 2.5}, {"output_per_m", 5.0}});
  save_pricing_override("qwen3.6-max", Json{{"input_per_m", 2.0}, {"output_per_m", 8.0}});
  save_account_balance("vendor:DeepSeek", 500);
  save_account_balance("vendor:Anthropic", 800, "充值");
  save_account_balance("vendor:OpenAI", 300);
  save_budgets(Json{{"Anthropic", 900}, {"Cursor", 350}}, Json{{"claude", 400}});
  const char* models[] = {"claude-sonnet-4-6", "deepseek-v4-flash", "gpt-4o"};
  // The three connections differ in their balance: the first gets none, the second one on the
  // connection itself, the third an account balance under its api: key.
  for (int c = 0; c < 3; ++c) {
    const auto id = save_connection(Json{{"name", std::string("key ") + models[c]},
                                         {"model_id", models[c]}});
    if (c == 1) update_connection(id, Json{{"api_balance_cny", 123.45}});
    if (c == 2) save_account_balance("api:" + std::to_string(id), 200);
    for (int d = 1; d <= 90; ++d) {
      char date[16];
      // The month advances every 30 steps and the day stays in 1..28, valid in any month: d = 31
      // gives 2026-04-03.
      std::snprintf(date, sizeof date, "2026-%02d-%02d", 3 + (d - 1) / 30, 1 + (d - 1) % 28);
      upsert_api_usage(id, date, models[c], 100'000 * d, 10'000 * d, 5'000 * d, 0.5 * d);
    }
  }
}

}  // namespace

fs::path views_store(std::size_t events) {
  const fs::path dir = fs::temp_directory_path() / ("abacor-views-" + std::to_string(events));
  const fs::path marker = dir / "corpus-complete";
  {
    std::ifstream in(marker);
    std::string version;
    // A reused store returns here without touching ABACOR_DATA_DIR; the ServedStore constructor
    // sets it for itself.
    if (in >> version && version == CORPUS_VERSION) return dir;
  }
  std::fprintf(stderr, "building a store of %zu events in %s (once)\n", events, dir.c_str());
  // A directory without a matching marker may be a partial or outdated build, so it is emptied
  // rather than added to.
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  api::prepare_store();
  fill_events(events);
  ingest::regenerate_summary_public(true);
  regenerate_monthly_summary();
  fill_settings();
  // Written last, so a build interrupted earlier leaves no marker and starts over next time.
  std::ofstream(marker) << CORPUS_VERSION << "\n";
  return dir;
}

}  // namespace abacor::bench
