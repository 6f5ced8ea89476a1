#pragma once
// Tools that write Claude Code's transcript shape: iFlow CLI, CodeBuddy CLI
// and Qoder (Qoder CN too). Each keeps `projects/<slug>/<session>.jsonl`
// below its home, with lines whose usage is Anthropic-style
// (`input_tokens`, `output_tokens`, `cache_read_input_tokens`, ...), read
// by Claude Code's line reader (parse_claude_entry) and grouped into calls
// as Claude Code's are (claude_dedupe.h). A profile per tool says what
// differs:
//  - iFlow: `message.usage` with input and output only; consecutive lines
//    repeat one `message.id` as the response grows (the largest is kept).
//  - CodeBuddy: the usage sits on `type:"message"` and `type:"function_call"`
//    lines of one response, which share `providerData.messageId`; the model
//    is `providerData.model`; `input_tokens` includes the cached tokens,
//    which are taken out; `providerData.usage` repeats the usage in camel
//    case and is never read.
//  - Qoder: tokens are zero on its managed models (such lines count
//    nothing) and real with the user's own key.
// Calls are keyed "<source>:<key>" so that the scanner's call store counts
// each once across files and scans, apart from Claude Code's own calls.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/json_lines.h"

namespace abacor::ingest {

struct ClaudeShapeProfile {
  std::string_view source;              // the events' source
  bool input_includes_cache = false;    // input_tokens counts the cache reads
  bool provider_data = false;           // model and call id in `providerData`
};

inline constexpr ClaudeShapeProfile IFLOW_PROFILE{"iflow", false, false};
inline constexpr ClaudeShapeProfile CODEBUDDY_PROFILE{"codebuddy", true, true};
inline constexpr ClaudeShapeProfile QODER_PROFILE{"qoder", false, false};

// $IFLOW_HOME, else ~/.iflow.
std::filesystem::path iflow_home();
// $CODEBUDDY_HOME, else ~/.codebuddy.
std::filesystem::path codebuddy_home();
// ~/.qoder and ~/.qoder-cn.
std::array<std::filesystem::path, 2> qoder_homes();

// Every .jsonl file at any depth below each home's `projects`, sorted by path.
std::vector<std::filesystem::path> iflow_session_files();
std::vector<std::filesystem::path> codebuddy_session_files();
std::vector<std::filesystem::path> qoder_session_files();

struct ShapedReadResult {
  std::uint64_t last_line = 0;  // see ClaudeReadResult
  std::uint64_t end_offset = 0;
  std::uint64_t events = 0;
};

// Reads a log of `profile`'s tool from `start` and hands `sink` one entry
// per call: of the lines of one call the best (see outranks()), at the
// place the call first appeared. Unreadable lines are noted in
// `start.report` (without a report, a token count that is not a whole
// number refuses the file with ParseError "第 N 行：…"). Throws
// FileNotFoundError.
ShapedReadResult read_claude_shaped(const std::filesystem::path& path, const ClaudeShapeProfile& profile,
                                    const LogReadStart& start, const ClaudeEntrySink& sink);

}  // namespace abacor::ingest
