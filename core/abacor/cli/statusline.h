#pragma once
// The status line Claude Code shows under its prompt (its `statusLine`
// command): what it writes on standard input, read leniently, and one short
// line of this session's, today's and this month's bill-level cost from the
// store, the month against its budget and the 5-hour window when Claude Code
// reports it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/cli/report_table.h"
#include "abacor/store/connection.h"
#include "abacor/util/time.h"

namespace abacor::cli {

// The fields of Claude Code's status-line JSON that the line uses; each
// absent when missing or of another type.
struct StatusInput {
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> model = std::nullopt;  // model.display_name, else model.id
  std::optional<std::string> cwd = std::nullopt;    // workspace.current_dir, else cwd
  std::optional<double> session_cost_usd = std::nullopt;  // cost.total_cost_usd (Claude Code's own estimate)
  std::optional<double> five_hour_percent = std::nullopt;  // rate_limits.five_hour.used_percentage
  std::optional<std::int64_t> five_hour_resets_at = std::nullopt;  // Unix seconds
  bool operator==(const StatusInput&) const = default;
};

// Never throws: text that is not a JSON object gives an empty input.
StatusInput parse_status_input(std::string_view json);

struct StatusFigures {
  std::optional<double> session_cny;  // nullopt when the store holds no event of the session
  double today_cny = 0.0;
  double month_cny = 0.0;
  double month_budget_cny = 0.0;  // the vendors' monthly budgets summed
  double usd_to_cny = 0.0;
};

// The month's cache beside the store (see read_status_figures).
inline constexpr const char* STATUS_CACHE_FILE = "statusline-cache.json";

// Past this many events that the bill rollup does not hold yet, a status
// line brings the rollup up to date after reading them (if the store's write
// lock is free within 100 ms), so that the next runs need not sum them.
inline constexpr std::int64_t STATUS_CATCH_UP_EVENTS = 5'000;

// Reads the figures on `db` (an existing store; nothing is written to it
// but the bill rollup's first build on a store that has none and its
// catch-up past STATUS_CATCH_UP_EVENTS, so a running import never holds it
// up): the bill rollup's rows of today's
// hours in the user's zone at `now`, those of the month before today (kept
// in `cache_file` between runs and brought forward from the rollup's
// journal), the events the rollup does not hold yet, and the session's
// events through the session index. Without `cache_file` the month is
// priced whole. Store errors are thrown; a cache that cannot be read or
// written is passed over.
StatusFigures read_status_figures(Db& db, const StatusInput& input, TimePoint now,
                                  const std::optional<std::filesystem::path>& cache_file = std::nullopt);

// "Sonnet · 会话 ¥1.23 · 今日 ¥4.56 · 本月 ¥78.90/¥2,000 (4%) · 5h 24%": the
// session's cost from the store, else Claude Code's own figure in $ (marked
// "(CC)"); the 5-hour window with the time left until it resets when given.
std::string status_line(const StatusInput& input, const StatusFigures& figures, Locale locale, TimePoint now);

// What the line shows when nothing can be read.
std::string status_fallback(const StatusInput& input, Locale locale);

}  // namespace abacor::cli
