// The terminal's commands as the user runs them: the real `abacor` binary
// on the views store of 1,000,000 events (views_corpus.h: a year ending now,
// 8 sources, about 40 model names). `abacor statusline` with Claude Code's
// status-line JSON of one stored session on standard input, 30 runs after
// one warm-up, wall time from start to exit; goal: median under 50 ms. The
// month before today is priced whole only by the month's first line (or
// after a price change) and then kept and brought forward (statusline.h);
// how long a whole pricing takes depends on the day of the month, so the
// figures are also read in-process on the last evening of the previous month
// with and without the cache. For reference, a few `abacor report --no-import`
// runs (no goal).
//
//   bench_cli [EVENTS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "abacor/cli/statusline.h"
#include "abacor/store/connection.h"
#include "abacor/util/process.h"
#include "abacor/util/time.h"
#include "views_corpus.h"

namespace {

constexpr double GOAL_MS = 50.0;

struct Timing {
  double median_ms = 0, max_ms = 0;
  bool ok = true;
  std::string out;
};

Timing time_runs(const std::vector<std::string>& argv, const std::string& input, int runs) {
  Timing t;
  std::vector<double> ms;
  for (int i = 0; i <= runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = abacor::run_process(argv, input, std::chrono::seconds(120));
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    t.ok = t.ok && r.ok();
    t.out = r.out;
    if (i > 0) ms.push_back(took);  // the first run warms the page cache
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms[ms.size() / 2];
  t.max_ms = ms.back();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const auto data = abacor::bench::views_store(events);
  setenv("ABACOR_DATA_DIR", data.c_str(), 1);
  std::string session;
  {
    abacor::Db db = abacor::get_scan_db();
    session = db.execAndGet("SELECT session_id FROM events WHERE session_id IS NOT NULL ORDER BY id DESC LIMIT 1")
                  .getString();
  }
  const std::string input = R"({"session_id":")" + session +
                            R"(","transcript_path":"/tmp/none.jsonl","cwd":"/work","model":{"id":"claude-sonnet-4-6",)"
                            R"("display_name":"Sonnet"},"workspace":{"current_dir":"/work","project_dir":"/work"},)"
                            R"("cost":{"total_cost_usd":1.25},"rate_limits":{"five_hour":{"used_percentage":37,)"
                            R"("resets_at":)" + std::to_string(std::time(nullptr) + 7200) + "}}}";
  const Timing status = time_runs({ABACOR_BINARY, "statusline"}, input, 30);
  std::printf("abacor statusline (%zu events): median %.1f ms, max %.1f ms\n  %s", events, status.median_ms,
              status.max_ms, status.out.c_str());
  // In-process, without the month's cache (now, and on the last evening of
  // the previous month, every hour of a month to price), and with it.
  const auto cache = data / abacor::cli::STATUS_CACHE_FILE;
  const auto in_process = [&](abacor::TimePoint at, bool cached) {
    const auto parsed = abacor::cli::parse_status_input(input);
    std::vector<double> ms;
    abacor::cli::StatusFigures f;
    for (int i = 0; i <= 10; ++i) {
      if (!cached) std::filesystem::remove(cache);
      const auto t0 = std::chrono::steady_clock::now();
      abacor::Db db = abacor::get_scan_db();
      f = abacor::cli::read_status_figures(db, parsed, at, cache);
      if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return std::pair{ms[ms.size() / 2], f};
  };
  const auto now = abacor::now_utc();
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{days};
  const auto month_end = std::chrono::sys_days{ymd.year() / ymd.month() / 1} - std::chrono::hours(16);
  const auto [cold_now_ms, now_f] = in_process(now, false);
  const auto [cold_end_ms, end_f] = in_process(month_end, false);
  const auto [warm_end_ms, warm_f] = in_process(month_end, true);
  std::printf("figures in-process, month priced whole: now %.1f ms (month ¥%.2f), at %s %.1f ms (month ¥%.2f); "
              "from the cache there: %.1f ms (month ¥%.2f)\n",
              cold_now_ms, now_f.month_cny, abacor::utc_z_text(month_end).c_str(), cold_end_ms, end_f.month_cny,
              warm_end_ms, warm_f.month_cny);
  std::filesystem::remove(cache);
  const std::vector<std::vector<std::string>> reports = {
      {"report", "daily", "--period", "month"}, {"report", "monthly"}, {"report", "model", "--period", "30d"},
      {"report", "tool", "--period", "30d"},    {"report", "session", "--period", "7d"}};
  for (const auto& args : reports) {
    std::vector<std::string> argv2{ABACOR_BINARY};
    argv2.insert(argv2.end(), args.begin(), args.end());
    argv2.push_back("--no-import");
    argv2.push_back("--json");
    const Timing t = time_runs(argv2, "", 3);
    std::string name;
    for (const auto& a : args) name += a + " ";
    std::printf("abacor %s--no-import: median %.0f ms%s\n", name.c_str(), t.median_ms, t.ok ? "" : " (FAILED)");
  }
  const bool met = status.ok && status.median_ms < GOAL_MS;
  std::printf("statusline goal %.0f ms: %s\n", GOAL_MS, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
