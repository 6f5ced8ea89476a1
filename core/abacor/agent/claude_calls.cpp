#include "abacor/agent/claude_calls.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A Bloom filter over texts: "may contain" for every text added, and for a
// few others. Lets a lookup that is bound to miss skip the store.
class TextFilter {
 public:
  explicit TextFilter(std::size_t expected) {
    std::size_t bits = 1 << 16;
    while (bits < 16 * expected) bits <<= 1;
    words_.assign(bits / 64, 0);
    mask_ = bits - 1;
  }
  void add(std::string_view text) {
    for_each_bit(text, [&](std::size_t bit) { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); });
  }
  bool may_contain(std::string_view text) const {
    bool all = true;
    for_each_bit(text, [&](std::size_t bit) { all = all && (words_[bit / 64] >> (bit % 64) & 1) != 0; });
    return all;
  }

 private:
  template <typename F>
  void for_each_bit(std::string_view text, F&& f) const {
    const std::uint64_t h1 = std::hash<std::string_view>{}(text);
    const std::uint64_t h2 = (h1 * 0x9E3779B97F4A7C15ULL) >> 17 | 1;
    for (std::uint64_t i = 0; i < 3; ++i) f(static_cast<std::size_t>((h1 + i * h2) & mask_));
  }
  std::vector<std::uint64_t> words_;
  std::size_t mask_ = 0;
};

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
    if (keys_ && !keys_->may_contain(ref.key)) {
      if (ref.message_id.empty() || !messages_->may_contain(ref.message_id)) return std::nullopt;
      return find_by_message(ref);
    }
    by_key_.reset();
    by_key_.bind(1, ref.key);
    if (by_key_.executeStep()) {
      key_known = true;
      return stored_call(by_key_);
    }
    if (ref.message_id.empty()) return std::nullopt;
    if (messages_ && !messages_->may_contain(ref.message_id)) return std::nullopt;
    return find_by_message(ref);
  }

  std::optional<StoredCall> find_by_message(const ingest::ClaudeCallRef& ref) {
    by_message_.reset();
    by_message_.bind(1, ref.message_id);
    if (!by_message_.executeStep()) return std::nullopt;
    StoredCall call = stored_call(by_message_);
    if (!ref.sidechain && !call.rank.sidechain) return std::nullopt;
    return call;
  }

  // Filters the lookups from now on: every stored key and message id is
  // read into them once, and each one remembered after is added.
  void use_filters(Db& db, std::size_t expected_new) {
    const auto stored = static_cast<std::size_t>(
        db.execAndGet("SELECT IFNULL(MAX(rowid), 0) FROM claude_calls").getInt64());
    // Reading the stored keys costs about what looking up as many calls
    // does: not worth it for a few new calls next to many stored (a few
    // thousand are read in a few milliseconds).
    if (stored > 10000 && stored > 4 * expected_new) return;
    keys_.emplace(stored + expected_new);
    messages_.emplace(stored + expected_new);
    SQLite::Statement all(db, "SELECT call_key, message_id FROM claude_calls");
    while (all.executeStep()) {
      keys_->add(all.getColumn(0).getString());
      if (!all.getColumn(1).isNull()) messages_->add(all.getColumn(1).getString());
    }
  }

  void remember(const ingest::ClaudeCallRef& ref, std::int64_t event_id, const ingest::ClaudeCallRef& rank) {
    if (keys_) {
      keys_->add(ref.key);
      messages_->add(ref.message_id);
    }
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
  std::optional<TextFilter> keys_, messages_;
};

ClaudeCallStore::ClaudeCallStore(Db& db) : db_(db), table_(std::make_unique<Table>(db)) {}

ClaudeCallStore::~ClaudeCallStore() = default;

void ClaudeCallStore::expect_many(std::size_t new_calls) { table_->use_filters(db_, new_calls); }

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
