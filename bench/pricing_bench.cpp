// Pricing of grouped rows, as the views do it: 1,000 groups (model and
// source) on a store with a set rate, a few price overrides and 360 vendor
// API usage records. Measures cost_breakdown_from_row per call (reads the
// store for every row), cost_breakdowns_from_rows (one read of the settings
// for all rows) and the views' form (settings loaded once, then
// cost_breakdown_from_row(row, settings)); the target is under 20 ms for
// 1,000 groups.
// Figures are medians of 7 runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "abacor/money/connection_records.h"
#include "abacor/store/schema.h"
#include "abacor/store/connection.h"
#include "abacor/pricing/cost.h"

namespace {

namespace fs = std::filesystem;
using abacor::Json;
using Clock = std::chrono::steady_clock;

void fill_store() {
  abacor::init_db();
  abacor::set_usd_to_cny(7.18);
  abacor::save_pricing_override("deepseek-v4-pro", Json{{"input_cache_miss_per_m", 2.5}});
  abacor::save_pricing_override("gpt-4o", Json{{"currency", "USD"}, {"output_per_m", 9.0}});
  abacor::save_pricing_override("qwen-max", Json{{"input_per_m", 2.0}, {"output_per_m", 8.0}});
  const char* models[] = {"claude-sonnet-4-6", "deepseek-v4-flash", "gpt-4o"};
  for (int c = 0; c < 4; ++c) {
    const auto id = abacor::save_connection(
        Json{{"name", "conn " + std::to_string(c)}, {"model_id", models[c % 3]}});
    for (int day = 1; day <= 30; ++day) {
      char date[16];
      std::snprintf(date, sizeof date, "2026-05-%02d", day);
      for (const char* m : models) {
        abacor::upsert_api_usage(id, date, m, 10000 * day, 1000 * day, 500 * day, 0.01 * day);
      }
    }
  }
}

// Group rows with the names logs really carry: ids, aliases, snapshot names,
// names the registry does not know, and rows without a cache split.
Json make_rows(std::size_t n) {
  const char* names[] = {"claude-sonnet-4-6", "deepseek-chat", "gpt-4o-mini-2024-07-18",
                         "claude-opus-4-8-preview", "auto", "qwen-max", "my-finetune-v3",
                         "deepseek-v4-pro", "o3-mini-high", "kimi-k2.7-code", "gemini-2.5-flash",
                         "private-model-x"};
  const char* sources[] = {"claude", "cursor", "continue", "manual"};
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    Json row{{"model", names[i % std::size(names)]}, {"source", sources[i % std::size(sources)]}};
    if (i % 5 == 0) {
      row["ti"] = static_cast<std::int64_t>(1000 + i * 37);
    } else {
      row["input_hit"] = static_cast<std::int64_t>(i * 911);
      row["input_miss"] = static_cast<std::int64_t>(i * 53);
    }
    row["t_out"] = static_cast<std::int64_t>(200 + i * 7);
    rows.push_back(std::move(row));
  }
  return rows;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of this thread, which stays meaningful when other work shares
// the machine's cores.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "abacor-bench-pricing";
  fs::remove_all(dir);
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  fill_store();
  const Json rows = make_rows(1000);

  // Both forms must agree before their speed means anything.
  const auto batch = abacor::cost_breakdowns_from_rows(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(batch[i] == abacor::cost_breakdown_from_row(rows[i]))) {
      std::fprintf(stderr, "row %zu priced differently per call and in a batch:\n%s\n%s\n", i,
                   batch[i].to_json().dump().c_str(),
                   abacor::cost_breakdown_from_row(rows[i]).to_json().dump().c_str());
      return 1;
    }
  }

  std::vector<double> per_call, batched, batched_cpu, with_settings, with_settings_cpu;
  double checksum = 0;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = Clock::now();
    for (const auto& row : rows) checksum += abacor::cost_breakdown_from_row(row).cost_cny;
    per_call.push_back(ms_since(t0));

    t0 = Clock::now();
    double c0 = thread_cpu_ms();
    for (const auto& b : abacor::cost_breakdowns_from_rows(rows)) checksum += b.cost_cny;
    batched_cpu.push_back(thread_cpu_ms() - c0);
    batched.push_back(ms_since(t0));

    // The views' form: load the settings once, then price row by row.
    t0 = Clock::now();
    c0 = thread_cpu_ms();
    const auto settings = abacor::load_pricing_settings();
    for (const auto& row : rows) checksum += abacor::cost_breakdown_from_row(row, settings).cost_cny;
    with_settings_cpu.push_back(thread_cpu_ms() - c0);
    with_settings.push_back(ms_since(t0));
  }
  // With another connection open (as while the service runs), closing a
  // connection no longer checkpoints and removes the write-ahead log.
  std::vector<double> per_call_open;
  {
    abacor::Db keeper = abacor::get_db();
    for (int rep = 0; rep < 7; ++rep) {
      const auto t0 = Clock::now();
      for (const auto& row : rows) checksum += abacor::cost_breakdown_from_row(row).cost_cny;
      per_call_open.push_back(ms_since(t0));
    }
  }
  const double pc = median(per_call);
  const double pco = median(per_call_open);
  const double bt = median(batched);
  const double ws = median(with_settings);
  std::printf("pricing 1,000 groups, cost_breakdown_from_row per call: %.2f ms (%.1f us/row)\n", pc,
              pc);
  std::printf("pricing 1,000 groups, per call, another connection open: %.2f ms (%.1f us/row)\n",
              pco, pco);
  std::printf("pricing 1,000 groups, cost_breakdowns_from_rows (one settings read): %.2f ms "
              "wall, %.2f ms cpu %s 20 ms target\n",
              bt, median(batched_cpu), bt < 20.0 ? "within" : "OVER");
  std::printf("pricing 1,000 groups, load_pricing_settings + cost_breakdown_from_row(row, settings): "
              "%.2f ms wall, %.2f ms cpu %s 20 ms target\n",
              ws, median(with_settings_cpu), ws < 20.0 ? "within" : "OVER");
  std::printf("(checksum %.4f)\n", checksum);
  fs::remove_all(dir);
  return 0;
}
