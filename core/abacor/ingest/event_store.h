#pragma once
// The usage event record and its one write path into `events`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "abacor/store/claude_cache_rollup.h"
#include "abacor/store/connection.h"

namespace abacor {
class OutputRuleBatch;
class RollupBatch;
}

namespace abacor::ingest {

// One model call as a reader saw it. Required fields are optional here so
// that a reader's incomplete record can be represented: insert_events skips
// (with a warning) an event whose source, timestamp or event_type is absent.
// `raw_json` is JSON text (see dump_json for serialising a value).
struct UsageEvent {
  std::optional<std::string> source;
  std::optional<std::string> timestamp;
  std::optional<std::string> event_type;
  std::optional<std::string> model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  int cache_hit = 0;  // 0 none, 1 read from the prompt cache, 2 wrote the cache
  std::optional<std::string> raw_json;
  std::optional<std::string> session_id;
  std::optional<std::string> project;
  std::string data_origin;  // "real" or "demo"; empty is stored as "real"
  // Claude Code events (uploads and scans): the call's prompt-cache tokens,
  // which input_tokens does not count; stored beside the event in
  // claude_cache_tokens, not in `events`.
  std::optional<ClaudeCacheTokens> claude_cache = std::nullopt;
  // output_rule_text_mask(raw_json) when a parser thread already found it,
  // so that the writer need not read raw_json again; not stored.
  std::optional<std::uint32_t> rule_text_mask = std::nullopt;

  bool operator==(const UsageEvent&) const = default;
};

inline constexpr std::size_t INSERT_CHUNK_SIZE = 500;

// Writes `events` in list order, 500 to a transaction, and returns the number
// of rows written. An event lacking a required field is skipped with the
// warning "insert_events: skip row i/n: reason". When a chunk fails to write,
// that chunk is rolled back, the error is logged, and the exception reaches
// the caller; chunks committed before stay. An empty list opens no connection.
std::int64_t insert_events(const std::vector<UsageEvent>& events);

// The writer behind insert_events, for callers that write many lists on one
// connection. On its own (`in_caller_transaction` false) each chunk is a
// write transaction of its own, as insert_events does; inside the caller's
// transaction nothing is visible to others before the caller commits (an
// upload is written this way, so that it is stored whole or not at all),
// and a failed write leaves that transaction for the caller to roll back.
// Rows, warnings and rollup are those of insert_events. Borrows `db`; not
// thread-safe.
class EventWriter {
 public:
  EventWriter(Db& db, bool in_caller_transaction);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Writes `events`; returns the number of rows written. With `ids`, it
  // receives the id given to each event (0 for a skipped one).
  std::int64_t write(const std::vector<UsageEvent>& events, std::vector<std::int64_t>* ids = nullptr);

 private:
  Db& db_;
  bool in_caller_transaction_;
  SQLite::Statement insert_many_;
  SQLite::Statement insert_one_;
  std::unique_ptr<RollupBatch> rollup_;
  std::unique_ptr<OutputRuleBatch> rule_rollup_;
  std::unique_ptr<ClaudeCacheBatch> claude_cache_;  // made when first needed
};

// The second step of writing events, after their rows: the Claude Code cache
// tokens of the events just written (`rows[k]` stored under `ids[k]`) into
// claude_cache_tokens and its rollup, on the transaction that wrote the rows.
// Events without cache tokens are passed over. Any writer of events calls
// it with the ids it produced.
void write_claude_cache_tokens(ClaudeCacheBatch& batch, std::span<const UsageEvent* const> rows,
                               std::span<const std::int64_t> ids);

// After writing events: today's summary rows (full = false) or the whole
// daily summary rebuilt (full = true), on its own connection.
void regenerate_summary_public(bool full = false);

}  // namespace abacor::ingest
