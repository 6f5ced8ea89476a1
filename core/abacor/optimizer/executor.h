#pragma once
// The compression executor: measures what real compression achieves on the
// largest outputs in the store. Each selected event's stored text goes
// through the RTK command-line tool (`rtk pipe -f <filter>`, an outside
// program found on the user's machine) with the filters of the rules its
// text matches; tokens are counted before and after (token_counter.h) and
// the measurements replace the contents of `optimizations`. The events
// themselves are never changed. Without the tool nothing is compressed and
// no saving is claimed.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::optimizer {

inline constexpr int TOP_N_EVENTS = 10;
inline constexpr std::size_t MAX_TEXT_CHARS = 8000;
inline constexpr std::size_t MIN_TEXT_CHARS = 40;
inline constexpr std::int64_t MIN_OUTPUT_TOKENS = 500;
inline constexpr std::chrono::milliseconds RTK_TIMEOUT{60000};
inline constexpr std::string_view RTK_INSTALL_URL = "https://github.com/rtk-ai/rtk";

struct RuleFilter {
  std::string_view rule_id;
  std::string_view filter;
};
// The rtk filter of each catalogue rule.
extern const std::array<RuleFilter, 7> RULE_TO_RTK_FILTER;

// Where the tool is: the executable search on PATH for "rtk", then in the
// home folder .local/bin and .cargo/bin, each tried for "rtk" then "rtk.exe"
// ("rtk.exe" first on Windows); the first existing regular file wins.
// Searched at every call.
std::optional<std::filesystem::path> rtk_executable();
bool rtk_available();

// {installed, install_url, message}.
Json rtk_status();

// The text of a stored raw_json, at most MAX_TEXT_CHARS code points: empty
// for none; the raw text when it is not JSON; a JSON string itself; of an
// object, the first non-blank string among content, text, output, message,
// result, stdout, else the object as compact JSON; any other value as JSON.
// Bytes that are not UTF-8 are read as U+FFFD.
std::string extract_text(const std::optional<std::string>& raw_json);

// The catalogue rules that the text matches, in catalogue order, never
// empty: large_output_truncate for more than 3000 output tokens; a rule with
// keywords when one occurs in the text (ASCII letters folded, plain
// substring); else large_output_truncate above 2000 tokens, else dedup_output.
std::vector<std::string> matching_rule_ids(std::string_view text, std::int64_t output_tokens);

// The text through `rtk pipe -f <filter>`: the tool's output when it exits
// with 0 and prints something other than white space, else the text itself.
// A start failure or a time-out is logged as a warning.
std::string rtk_pipe(const std::string& text, std::string_view filter_name,
                     std::chrono::milliseconds timeout = RTK_TIMEOUT);

// The text through the filter of each rule in turn (one stage's output is
// the next one's input); the text itself when it is empty, no rule is given
// or the tool is missing (logged).
std::string apply_rtk_rules(const std::string& text, const std::vector<std::string>& rules,
                            std::chrono::milliseconds timeout = RTK_TIMEOUT);

// One measuring run on `conn` over the `top_n` events with the largest
// output above MIN_OUTPUT_TOKENS: mode ("rtk_real" or "rtk_unavailable"),
// events_processed, total_before, total_after, savings_tokens, savings_pct,
// applied (measurement items) and, without the tool, hint. `optimizations`
// is replaced in one transaction after all measuring (cleared without the
// tool); the run commits on `conn` itself. Store errors are thrown.
Json apply_real_optimizations(Db& conn, int top_n = TOP_N_EVENTS,
                              std::chrono::milliseconds timeout = RTK_TIMEOUT);

}  // namespace abacor::optimizer
