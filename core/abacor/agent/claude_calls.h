#pragma once
// Claude Code calls counted once across files and scans.
//
// Claude Code copies earlier turns into a new session log when a session is
// resumed or forked, and a log read early may hold a call's placeholder
// entry whose final entry a later scan reads. The scanner therefore keeps
// every call it stored in `claude_calls` (key, event id, the rank of the
// stored entry): a call already stored is not stored again, and a better
// entry of it (see outranks()) replaces the stored event in place (every
// field; the event keeps its id, and the rollups follow through their
// UPDATE triggers), so totals converge to what was billed. The call's cache
// tokens (claude_cache_tokens) are replaced with it; a stored call without
// them (stored before they were recorded) takes them from a copy of the same
// rank.

#include <cstdint>
#include <memory>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "abacor/store/connection.h"

namespace abacor::agent {

struct ClaudeStoreResult {
  std::int64_t inserted = 0;  // calls not stored before
  std::int64_t replaced = 0;  // stored calls replaced by a better entry
  std::int64_t skipped = 0;   // copies of stored calls no better than them

  bool operator==(const ClaudeStoreResult&) const = default;
};

// Stores Claude Code entries on one connection, its statements prepared
// once; borrows `db`, not thread-safe.
class ClaudeCallStore {
 public:
  explicit ClaudeCallStore(Db& db);
  ~ClaudeCallStore();
  ClaudeCallStore(const ClaudeCallStore&) = delete;
  ClaudeCallStore& operator=(const ClaudeCallStore&) = delete;

  // Stores the entries of one read (already one per call within the read)
  // inside the caller's write transaction, through `writer`. Entries
  // without a key are always stored.
  ClaudeStoreResult store(ingest::EventWriter& writer, std::vector<ingest::ClaudeEntry>& entries);

  // Prepares for storing about `new_calls` calls, most of them new. When
  // they are many next to those stored, the key and message indexes of
  // claude_calls are dropped (in a write transaction of its own) and their
  // lookups served from memory: random keys would otherwise have each
  // commit rewrite most of those indexes' pages. end_bulk() (or the
  // destructor, or the store's next start) builds them again. Only one
  // ClaudeCallStore may write claude_calls meanwhile: the scan lock's
  // holder. With `in_caller_transaction` (an import stored whole or not at
  // all) the indexes are dropped and built again inside the caller's write
  // transaction, which must stay open from here to end_bulk() (or the
  // destructor); a rollback brings them back as they were.
  void begin_bulk(std::size_t new_calls, bool in_caller_transaction = false);
  // Builds the dropped indexes again; outside a write transaction unless
  // bulk mode began inside the caller's.
  void end_bulk();

 private:
  class Table;
  Db& db_;
  std::unique_ptr<Table> table_;
};

}  // namespace abacor::agent
