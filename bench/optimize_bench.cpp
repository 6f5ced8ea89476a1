// The optimisation figures: count_tokens on 8,000-character texts of English,
// code and Chinese (goal: at least 5 MB/s on one core), and, on a store of
// 1,000,000 events whose raw_json is about half rule-matching tool output,
// estimate_batch_savings, estimate_savings and POST /api/optimize/analyze
// over HTTP (goal: each median at most 100 ms). Each store figure shows the
// first call (which brings the rule rollup up to date when the store was
// written around it) and the median of 20 calls.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "abacor/api/app.h"
#include "abacor/optimizer/rules.h"
#include "abacor/optimizer/savings.h"
#include "abacor/optimizer/token_counter.h"
#include "abacor/store/connection.h"
#include "optimize_corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Repeats `unit` until the text holds `chars` code points, stopping partway through a copy if need
// be. The limit counts characters, not bytes: 8000 characters of the Chinese sentence, at 3 bytes
// each, make 24,000 bytes. `unit` must hold at least one lead byte, since an empty one would never
// raise the count and the loop would not end.
std::string repeat_to(const std::string& unit, std::size_t chars) {
  std::string out;
  std::size_t n = 0;
  while (n < chars) {
    for (std::size_t i = 0; i < unit.size() && n < chars; ++i) {
      out += unit[i];
      // Count code points: a lead byte starts one.
      if ((static_cast<unsigned char>(unit[i]) & 0xC0) != 0x80) ++n;
      // Keep a multi-byte character whole.
      while (i + 1 < unit.size() && (static_cast<unsigned char>(unit[i + 1]) & 0xC0) == 0x80) {
        out += unit[++i];
      }
    }
  }
  return out;
}

void bench_tokens() {
  const std::string english =
      "The quick brown fox jumps over the lazy dog. Tokenizers split text into pieces, and "
      "byte-pair encoding merges the most frequent pairs first; it's what we're measuring. ";
  const std::string code =
      "for (std::size_t i = 0; i < rows.size(); ++i) {\n  if (rows[i].mask & bit) "
      "out[rows[i].model] += rows[i].output_tokens;\n}\n";
  const std::string chinese =
      "优化引擎估算压缩工具输出能节省多少费用，按日志实际命中的规则逐条统计，再按各模型真实输出单价折算。";
  // Without the tokenizer there is nothing to measure, so the run ends with status 1 before any
  // store is built.
  if (!abacor::optimizer::shared_tokenizer()) {
    std::fprintf(stderr, "cl100k_base data missing: run scripts/copy-ui-assets.sh\n");
    std::exit(1);
  }
  std::printf("count_tokens, 8000-character texts (goal >= 5 MB/s):\n");
  for (const auto& [name, unit] : {std::pair{"English", english}, std::pair{"code", code},
                                   std::pair{"Chinese", chinese}}) {
    const std::string text = repeat_to(unit, 8000);
    std::size_t tokens = 0;
    const int runs = 200;
    // The clock covers all 200 runs as one span, so reading it adds almost nothing to a figure.
    // For a 24,000-byte text the runs cover 4.8 MB; 0.6 s for them gives 8 MB/s and 3 ms per text.
    const auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) tokens = abacor::optimizer::count_tokens(text);
    const double secs = ms_since(t0) / 1000.0;
    std::printf("  %-8s %6zu bytes %5zu tokens  %7.2f MB/s  %.3f ms per text\n", name,
                text.size(), tokens, static_cast<double>(text.size()) * runs / secs / 1e6,
                secs * 1000.0 / runs);
  }
}

struct Timing {
  double first_ms = 0;
  double median_ms = 0;
};

Timing time_calls(const std::function<void()>& call) {
  Timing t;
  auto t0 = Clock::now();
  call();
  t.first_ms = ms_since(t0);
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    t0 = Clock::now();
    call();
    times.push_back(ms_since(t0));
  }
  std::sort(times.begin(), times.end());
  // With 20 sorted times the middle pair sits at indices 9 and 10, which must change together with
  // the loop count.
  t.median_ms = (times[9] + times[10]) / 2;
  return t;
}

// Judges the median alone: a slow first call is printed but not held against the goal, and a
// missed goal leaves the exit status at 0.
void report(const char* name, const Timing& t) {
  std::printf("  %-28s first %8.1f ms  median %7.1f ms  %s\n", name, t.first_ms, t.median_ms,
              t.median_ms <= 100.0 ? "ok" : "OVER GOAL");
}

void bench_store(std::size_t events) {
  const auto dir = abacor::bench::optimize_store(events);
  // Set here as well as in optimize_store, which returns early for a finished store without
  // touching the environment. Both variables are in place before the store is opened and before
  // the serving thread exists, as setenv must not run while another thread reads the environment.
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  setenv("ABACOR_DISABLE_AUTOSCAN", "1", 1);
  std::printf("store of %zu events (goal: median <= 100 ms):\n", events);
  {
    // The block closes this connection before the application starts, so the HTTP figure is taken
    // without it.
    abacor::Db db = abacor::get_db();
    std::int64_t before = 0;
    report("estimate_batch_savings", time_calls([&] {
             before = abacor::optimizer::estimate_batch_savings(db).total_before;
           }));
    std::printf("    total_before %lld\n", static_cast<long long>(before));
    report("estimate_savings",
           time_calls([&] { abacor::optimizer::estimate_savings(db); }));
  }
  auto app = std::make_unique<abacor::api::App>();
  // Port 0 lets the system pick a free port; start returns the one chosen, which the client needs.
  const int port = app->start("127.0.0.1", 0);
  std::thread serving([&app] { app->serve(); });
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(300));
  report("POST /api/optimize/analyze", time_calls([&] {
           auto r = client.Post("/api/optimize/analyze", "", "application/json");
           if (!r || r->status != 200) {
             std::fprintf(stderr, "analyze failed\n");
             std::exit(1);
           }
         }));
  // stop comes before join, because the thread ends when serve returns. Destroying the thread
  // unjoined would terminate the process.
  app->stop();
  serving.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  bench_tokens();
  bench_store(events);
  return 0;
}
