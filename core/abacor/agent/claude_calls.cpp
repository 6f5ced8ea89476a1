#include "abacor/agent/claude_calls.h"

#include <optional>
#include <string>

#include "abacor/store/claude_cache_rollup.h"

namespace abacor::agent {

namespace {

struct StoredCall {
  std::int64_t event_id = 0;
  ingest::ClaudeCallRef rank;  // only sidechain, output_tokens, token_sum
};

StoredCall stored_call(SQLite::Statement& q) {
  StoredCall call;
  call.event_id = q.getColumn(0).getInt64();
  call.rank.sidechain = q.getColumn(1).getInt() != 0;
  call.rank.output_tokens = q.getColumn(2).getInt64();
  call.rank.token_sum = q.getColumn(3).getInt64();
  return call;
}

}  // namespace

class ClaudeCallStore::Table {
 public:
  explicit Table(Db& db)
      : by_key_(db, "SELECT event_id, sidechain, output_tokens, token_sum FROM claude_calls WHERE call_key = ?"),
        by_message_(db,
                    "SELECT event_id, sidechain, output_tokens, token_sum FROM claude_calls "
                    "WHERE message_id = ? AND message_id <> '' ORDER BY sidechain LIMIT 1"),
        insert_(db,
                "INSERT OR REPLACE INTO claude_calls (call_key, message_id, event_id, sidechain, "
                "output_tokens, token_sum) VALUES (?, ?, ?, ?, ?, ?)"),
        rerank_(db, "UPDATE claude_calls SET sidechain = ?, output_tokens = ?, token_sum = ? WHERE event_id = ?"),
        replace_event_(db,
                       "UPDATE events SET source = ?, timestamp = ?, event_type = ?, model = ?, "
                       "input_tokens = ?, output_tokens = ?, cache_hit = ?, raw_json = ?, session_id = ?, "
                       "project = ?, data_origin = ? WHERE id = ?") {}

  // The stored call an entry reports, found as the in-file index finds it:
  // by key, or by message id when either side is a sidechain replay.
  std::optional<StoredCall> find(const ingest::ClaudeCallRef& ref, bool& key_known) {
    key_known = false;
    by_key_.reset();
    by_key_.bind(1, ref.key);
    if (by_key_.executeStep()) {
      key_known = true;
      return stored_call(by_key_);
    }
    if (ref.message_id.empty()) return std::nullopt;
    by_message_.reset();
    by_message_.bind(1, ref.message_id);
    if (!by_message_.executeStep()) return std::nullopt;
    StoredCall call = stored_call(by_message_);
    if (!ref.sidechain && !call.rank.sidechain) return std::nullopt;
    return call;
  }

  void remember(const ingest::ClaudeCallRef& ref, std::int64_t event_id, const ingest::ClaudeCallRef& rank) {
    insert_.reset();
    insert_.bind(1, ref.key);
    insert_.bind(2, ref.message_id);
    insert_.bind(3, event_id);
    insert_.bind(4, rank.sidechain ? 1 : 0);
    insert_.bind(5, rank.output_tokens);
    insert_.bind(6, rank.token_sum);
    insert_.exec();
  }

  void rerank(std::int64_t event_id, const ingest::ClaudeCallRef& rank) {
    rerank_.reset();
    rerank_.bind(1, rank.sidechain ? 1 : 0);
    rerank_.bind(2, rank.output_tokens);
    rerank_.bind(3, rank.token_sum);
    rerank_.bind(4, event_id);
    rerank_.exec();
  }

  // Replaces every field of the stored event (gone when it was archived:
  // nothing to replace then).
  void replace_event(std::int64_t event_id, const ingest::UsageEvent& e) {
    auto bind_text = [&](int i, const std::optional<std::string>& v) {
      if (v) {
        replace_event_.bind(i, *v);
      } else {
        replace_event_.bind(i);
      }
    };
    replace_event_.reset();
    bind_text(1, e.source);
    bind_text(2, e.timestamp);
    bind_text(3, e.event_type);
    bind_text(4, e.model);
    replace_event_.bind(5, e.input_tokens);
    replace_event_.bind(6, e.output_tokens);
    replace_event_.bind(7, e.cache_hit);
    bind_text(8, e.raw_json);
    bind_text(9, e.session_id);
    bind_text(10, e.project);
    replace_event_.bind(11, e.data_origin.empty() ? std::string("real") : e.data_origin);
    replace_event_.bind(12, event_id);
    replace_event_.exec();
  }

 private:
  SQLite::Statement by_key_, by_message_, insert_, rerank_, replace_event_;
};

ClaudeCallStore::ClaudeCallStore(Db& db) : db_(db), table_(std::make_unique<Table>(db)) {}

ClaudeCallStore::~ClaudeCallStore() = default;

ClaudeStoreResult store_claude_entries(Db& db, ingest::EventWriter& writer,
                                       std::vector<ingest::ClaudeEntry>& entries) {
  return ClaudeCallStore(db).store(writer, entries);
}

ClaudeStoreResult ClaudeCallStore::store(ingest::EventWriter& writer, std::vector<ingest::ClaudeEntry>& entries) {
  ClaudeStoreResult result;
  Db& db = db_;
  Table& table = *table_;
  std::vector<ingest::UsageEvent> fresh;
  std::vector<const ingest::ClaudeCallRef*> fresh_refs;
  for (ingest::ClaudeEntry& entry : entries) {
    const ingest::ClaudeCallRef& ref = entry.call;
    if (ref.key.empty()) {
      fresh.push_back(std::move(entry.event));
      fresh_refs.push_back(nullptr);
      continue;
    }
    bool key_known = false;
    const auto stored = table.find(ref, key_known);
    if (!stored) {
      fresh.push_back(std::move(entry.event));
      fresh_refs.push_back(&ref);
      continue;
    }
    if (ingest::outranks(ref, stored->rank)) {
      table.replace_event(stored->event_id, entry.event);
      if (entry.event.claude_cache) set_claude_cache_tokens(db, stored->event_id, *entry.event.claude_cache);
      table.rerank(stored->event_id, ref);
      ++result.replaced;
    } else {
      ++result.skipped;
      // A call stored before cache tokens were recorded takes them from a
      // copy that ranks the same (the Claude resync reads every log again).
      if (entry.event.claude_cache && !ingest::outranks(stored->rank, ref) &&
          !has_claude_cache_tokens(db, stored->event_id)) {
        set_claude_cache_tokens(db, stored->event_id, *entry.event.claude_cache);
      }
    }
    // A replay found under another request id joins its call under this key too.
    if (!key_known) table.remember(ref, stored->event_id, ingest::outranks(ref, stored->rank) ? ref : stored->rank);
  }
  if (fresh.empty()) return result;
  std::vector<std::int64_t> ids;
  result.inserted = writer.write(fresh, &ids);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (fresh_refs[i] && ids[i] > 0) table.remember(*fresh_refs[i], ids[i], *fresh_refs[i]);
  }
  return result;
}

}  // namespace abacor::agent
