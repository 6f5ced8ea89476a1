#pragma once
// Which Claude Code log entries are the same model call, and which of them
// to keep.
//
// Claude Code writes one API response as several lines, one per content
// block (thinking, text, each tool call). Each line has its own `uuid` but
// the same `message.id` and `requestId`, and repeats the full `usage`; the
// early lines may carry a placeholder output count of 1 or 2. Resumed
// sessions copy earlier lines into the new log, and sidechain (sub-agent)
// transcripts replay messages of the main chain under another `requestId`.
// Counting lines, or keying them by entry uuid, counts one call two to three
// times. A call is therefore identified by (`message.id`, `requestId`), or
// `message.id` alone when there is no `requestId`; legacy top-level entries
// by (`sessionId`, `id`). Of the entries of one call, one whole entry is
// kept: see outranks().
//
// A sub-agent's calls are reported twice: in the sub-agent's own log and,
// nested in `progress` lines, in its parent's log (see claude_call_entry).
// Both copies give the call the same key, so that either one alone counts
// it and both together count it once.
//
// The parser applies this within one file; the scanner can keep one
// ClaudeCallIndex across files and scans.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "abacor/ingest/json_lines.h"

namespace abacor::ingest {

// Token counts of a Claude Code entry.
struct ClaudeUsage {
  bool transcript = false;  // the entry has a `message` object
  std::optional<JsonObject> usage;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  // `usage.cache_creation`'s ephemeral_5m_input_tokens and
  // ephemeral_1h_input_tokens, when the entry splits its writes (the two
  // add up to more than 0).
  std::optional<std::int64_t> cache_write_5m_tokens;
  std::optional<std::int64_t> cache_write_1h_tokens;
};

// Reads the token counts of `entry` (transcript entries: `message.usage`;
// others: `usage`, with `input`/`output` as fallbacks). Nothing when input
// plus output is 0 or the entry is a prompt-history line (`display` text
// and no usage). Throws ParseError when the input or output count is not a
// whole number.
std::optional<ClaudeUsage> claude_usage(JsonObject entry);

// The entry of a log line that may report a call: the line itself, or the
// sub-agent's entry a progress line of its parent session carries. Claude
// Code writes one such line per entry the sub-agent writes, repeated while
// it streams:
//   {"type":"progress","sessionId":"…","cwd":"…","isSidechain":false,…,
//    "data":{"type":"agent_progress","agentId":"a2898e3","prompt":"…",
//            "normalizedMessages":[],
//            "message":{"type":"assistant","timestamp":"…","requestId":"req_…",
//                       "uuid":"…","message":{"id":"msg_…","model":"…",
//                                             "usage":{…},…}}},
//    "toolUseID":"agent_msg_…","parentToolUseID":"toolu_…","uuid":"…"}
// The nested entry is the sub-agent log's entry (same uuid, timestamp,
// message and request id, usage) without its sessionId, cwd and isSidechain.
struct ClaudeCallEntry {
  JsonObject entry;                 // the entry that reports the call
  std::optional<JsonObject> outer;  // the progress line, when `entry` is nested in one
};

// `line` itself, unless it is a progress line with `data.type`
// "agent_progress" and an entry with a `message` object in `data.message`:
// then that entry, with `line` as its outer line.
ClaudeCallEntry claude_call_entry(JsonObject line);

// The identity of the model call an entry reports, and how good a report of
// it the entry is.
struct ClaudeCallRef {
  // Entries with equal keys report the same call. Empty when every part of
  // the key is absent: such an entry is a call of its own.
  std::string key;
  // A transcript entry's `message.id` (empty when absent), under which a
  // sidechain replay with another `requestId` finds its call.
  std::string message_id;
  // `isSidechain` is true, or a nested entry carries no `isSidechain`: a
  // sub-agent's entry then ranks as its copy in the sub-agent's log does.
  bool sidechain = false;
  std::int64_t output_tokens = 0;
  // Input + output + cache read + cache creation tokens.
  std::int64_t token_sum = 0;

  bool operator==(const ClaudeCallRef&) const = default;
};

// The call reported by the log line `line` (see claude_call_entry), or
// nothing when it carries no tokens. Throws ParseError as claude_usage()
// does.
std::optional<ClaudeCallRef> claude_call_ref(JsonObject line);
// The call of `entry`, whose token counts are `usage`.
ClaudeCallRef claude_call_ref(const ClaudeCallEntry& entry, const ClaudeUsage& usage);

// The keep rule: whether `challenger` replaces `holder` as its call's entry.
// A main-chain entry beats a sidechain replay; otherwise more output tokens
// win (the final line over its placeholders); on equal output the larger
// token sum wins. On a full tie the holder stays.
bool outranks(const ClaudeCallRef& challenger, const ClaudeCallRef& holder);

// Groups entries into calls, numbered from 0 in order of first appearance,
// and tracks which entry each call keeps. A sidechain entry whose message id
// is already known under another request id joins that call, and so does a
// main-chain entry whose message id is known only from sidechain replays.
class ClaudeCallIndex {
 public:
  struct Verdict {
    std::size_t call = 0;  // the call's number
    bool first = false;    // the entry opened the call
    bool keep = false;     // the entry is now the call's kept entry (always when first)
  };

  Verdict offer(const ClaudeCallRef& ref);
  std::size_t calls() const { return kept_.size(); }

 private:
  struct Rank {
    bool sidechain;
    std::int64_t output_tokens;
    std::int64_t token_sum;
  };
  std::vector<Rank> kept_;
  std::unordered_map<std::string, std::uint32_t> by_key_;
  std::unordered_map<std::string, std::uint32_t> by_message_;
};

}  // namespace abacor::ingest
