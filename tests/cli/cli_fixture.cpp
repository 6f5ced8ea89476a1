/*
 * Starts the abacor binary as a child process and fills the store its runs read.
 * store_known_events writes from the test's own process, so a test calls it before the run that
 * should see the events.
 */
#include "cli/cli_fixture.h"

#include <chrono>

#include "abacor/api/app.h"
#include "abacor/store/time_zone_setting.h"
#include "support/view_fixture.h"

namespace abacor::testing {

ProcessResult run_abacor(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{ABACOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, std::chrono::seconds(120));
}

void store_known_events() {
  api::prepare_store();
  save_time_zone("+08:00");
  struct Call {
    const char* source;
    const char* timestamp;
    std::optional<std::string> model;
    const char* session;
    std::int64_t input, output, cache_read, cache_write;
  };
  const Call calls[] = {
      {"claude", "2026-12-30T10:00:00Z", "claude-sonnet-4-6", "s-a", 120'000, 8'000, 500'000, 40'000},
      {"claude", "2026-12-31T17:30:00Z", "claude-sonnet-4-6", "s-a", 200'000, 30'000, 1'000'000, 0},
      {"cursor", "2027-01-01T03:00:00Z", "gpt-4o", "s-b", 150'000, 40'000, 0, 0},
      {"continue", "2027-01-05T12:00:00+08:00", "deepseek-chat", "s-c", 3'000'000, 500'000, 0, 0},
      {"manual", "2027-01-06T01:00:00Z", std::nullopt, "", 100'000, 10'000, 0, 0},
      {"claude", "2026-11-20T08:00:00Z", "claude-sonnet-4-6", "s-old", 400'000, 40'000, 0, 0},
  };
  std::vector<Usage> usage;
  for (const Call& c : calls) {
    Usage u{c.source, c.timestamp, c.model, c.input, c.output, c.cache_read > 0 ? 1 : 0};
    // An empty session string leaves session_id unset, so the manual call is stored without a
    // session and not under an empty name.
    if (*c.session) u.session_id = c.session;
    // One positive count is enough to set both: the second call has 1'000'000 read and 0 written.
    // With both at zero, as for gpt-4o, claude_cache stays unset.
    if (c.cache_read > 0 || c.cache_write > 0) u.claude_cache = ClaudeCacheTokens{c.cache_read, c.cache_write};
    usage.push_back(u);
  }
  store_usage(usage);
}

}  // namespace abacor::testing
