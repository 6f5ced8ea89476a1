#include "abacor/agent/claude_calls.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/log.h"
#include "abacor/store/claude_cache_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/tables.h"

#include <sqlite3.h>

namespace abacor::agent {

namespace {

struct StoredCall {
  std::int64_t event_id = 0;
  ingest::ClaudeCallRef rank;  // only sidechain, output_tokens, token_sum
};

// event_id, sidechain, output_tokens, token_sum from column `first` on.
StoredCall stored_call(SQLite::Statement& q, int first) {
  StoredCall call;
  call.event_id = q.getColumn(first).getInt64();
  call.rank.sidechain = q.getColumn(first + 1).getInt() != 0;
  call.rank.output_tokens = q.getColumn(first + 2).getInt64();
  call.rank.token_sum = q.getColumn(first + 3).getInt64();
  return call;
}

// stored_call() of a statement that stands on its row, which is then let go:
// a statement left on a row keeps its connection's read snapshot open past
// every commit, and no checkpoint can copy the WAL beyond that snapshot (a
// catch-up's WAL grew to 11 GB).
StoredCall take_stored_call(SQLite::Statement& q) {
  const StoredCall call = stored_call(q, 0);
  q.reset();
  return call;
}

// The rows of claude_calls by a hash of a text column (the key or the
// message id), while that column's index is dropped for a large import: an
// open-addressing table of (32 bits of the hash, rowid), 8 bytes a row; a
// hash may stand for several rows, and every candidate is read to compare
// its text. Only for rowids below 2^32 (begin_bulk checks).
class RowsByHash {
 public:
  static constexpr std::int64_t MAX_ROWID = 0xFFFFFFFF;

  void reserve(std::size_t rows) {
    std::size_t capacity = 1024;
    while (capacity * 3 < rows * 4) capacity <<= 1;
    if (capacity > slots_.size()) rehash(capacity);
  }

  void add(std::string_view text, std::int64_t rowid) {
    if ((used_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(1024, slots_.size() * 2));
    place(Slot{tag_of(text), static_cast<std::uint32_t>(rowid)});
    ++used_;
  }

  // Calls `f(rowid)` for every row whose text may be `text`.
  template <typename F>
  void each(std::string_view text, F&& f) const {
    if (slots_.empty()) return;
    const std::uint32_t tag = tag_of(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask; slots_[i].rowid != 0; i = (i + 1) & mask) {
      if (slots_[i].tag == tag) f(static_cast<std::int64_t>(slots_[i].rowid));
    }
  }

  void clear() {
    slots_ = {};
    used_ = 0;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t rowid = 0;  // 0: empty (rowids start at 1)
  };

  static std::uint32_t tag_of(std::string_view text) {
    return static_cast<std::uint32_t>((std::hash<std::string_view>{}(text) * 0x9E3779B97F4A7C15ULL) >> 32);
  }

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.tag & mask;
    while (slots_[i].rowid != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.rowid != 0) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace

class ClaudeCallStore::Table {
 public:
  explicit Table(Db& db)
      : db_(db),
        by_key_(db, "SELECT event_id, sidechain, output_tokens, token_sum FROM claude_calls WHERE call_key = ?"),
        by_message_(db,
                    "SELECT event_id, sidechain, output_tokens, token_sum FROM claude_calls "
                    "WHERE message_id = ? AND message_id <> '' ORDER BY sidechain LIMIT 1"),
        insert_(db,
                "INSERT OR IGNORE INTO claude_calls (call_key, message_id, event_id, sidechain, "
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
    if (bulk_) {
      if (const auto row = row_with_key(ref.key)) {
        key_known = true;
        return row->call;
      }
      if (ref.message_id.empty()) return std::nullopt;
      return by_message_in_memory(ref);
    }
    by_key_.reset();
    by_key_.bind(1, ref.key);
    if (by_key_.executeStep()) {
      key_known = true;
      return take_stored_call(by_key_);
    }
    if (ref.message_id.empty()) return std::nullopt;
    by_message_.reset();
    by_message_.bind(1, ref.message_id);
    if (!by_message_.executeStep()) return std::nullopt;
    return replayed(ref, take_stored_call(by_message_));
  }

  // Drops the key and message indexes and looks keys and message ids up in
  // memory instead, until end_bulk(); inside a write transaction of its own.
  void begin_bulk(std::size_t expected_new, bool in_caller_transaction) {
    if (bulk_) return;
    const auto stored = static_cast<std::size_t>(
        db_.execAndGet("SELECT IFNULL(MAX(rowid), 0) FROM claude_calls").getInt64());
    // Reading the stored keys costs about what looking up as many calls
    // does: not worth it for a few new calls next to many stored.
    if (stored > 10000 && stored > 4 * expected_new) return;
    if (stored + expected_new > static_cast<std::size_t>(RowsByHash::MAX_ROWID) / 2) return;
    own_transaction_ = !in_caller_transaction;
    std::optional<WriteTransaction> tx;
    if (own_transaction_) tx.emplace(db_);
    db_.exec("DROP INDEX IF EXISTS idx_claude_calls_key");
    db_.exec("DROP INDEX IF EXISTS idx_claude_calls_message");
    keys_.reserve(stored + expected_new);
    messages_.reserve(stored + expected_new);
    SQLite::Statement all(db_, "SELECT rowid, call_key, message_id FROM claude_calls");
    while (all.executeStep()) {
      const std::int64_t rowid = all.getColumn(0).getInt64();
      keys_.add(all.getColumn(1).getString(), rowid);
      const std::string message = all.getColumn(2).getString();
      if (!message.empty()) messages_.add(message, rowid);
    }
    if (tx) tx->commit();
    row_.emplace(db_,
                 "SELECT call_key, message_id, event_id, sidechain, output_tokens, token_sum "
                 "FROM claude_calls WHERE rowid = ?");
    update_row_.emplace(db_,
                        "UPDATE claude_calls SET message_id = ?, event_id = ?, sidechain = ?, "
                        "output_tokens = ?, token_sum = ? WHERE rowid = ?");
    bulk_ = true;
  }

  // Builds the dropped indexes again, from sorted keys in one pass each.
  void end_bulk() {
    if (!bulk_) return;
    bulk_ = false;
    row_.reset();
    update_row_.reset();
    keys_.clear();
    messages_.clear();
    // The schema's statements without the removal of repeated keys, which
    // costs a sort of its own and is needed only when the unique index
    // cannot be built (see tables.cpp).
    const auto& statements = table_def("claude_calls").indexes;
    const auto run = [&](bool with_removal) {
      for (const std::string_view sql : statements) {
        if (with_removal || !sql.starts_with("DELETE")) db_.exec(std::string(sql));
      }
    };
    std::optional<WriteTransaction> tx;
    if (own_transaction_) tx.emplace(db_);
    try {
      run(false);
    } catch (const SQLite::Exception& ex) {
      if (ex.getErrorCode() != SQLITE_CONSTRAINT) throw;
      log::store()->warn("claude_calls: a call key was stored twice; the later rows are removed");
      run(true);
    }
    if (tx) tx->commit();
  }

  bool bulk() const { return bulk_; }

  // Records that `event_id` holds the call `ref`; false when its key was
  // stored meanwhile by another connection (the key's unique index says so),
  // and the call stays with the event stored first.
  bool remember(const ingest::ClaudeCallRef& ref, std::int64_t event_id, const ingest::ClaudeCallRef& rank) {
    if (bulk_) {
      // What INSERT OR REPLACE does with the key's index in place.
      if (const auto row = row_with_key(ref.key)) {
        update_row_->reset();
        bind_call(*update_row_, ref, event_id, rank, 1);
        update_row_->bind(6, row->rowid);
        update_row_->exec();
        return true;
      }
      insert(ref, event_id, rank);  // without the key's index, a plain insert
      const std::int64_t rowid = db_.getLastInsertRowid();
      if (rowid > RowsByHash::MAX_ROWID) throw std::overflow_error("claude_calls: rowid beyond the bulk table");
      keys_.add(ref.key, rowid);
      if (!ref.message_id.empty()) messages_.add(ref.message_id, rowid);
      return true;
    }
    return insert(ref, event_id, rank);
  }

  // remember() for calls just stored under `ids` (refs[k] under ids[k],
  // every key new), many rows to a statement in bulk mode; the refs whose
  // key another connection stored meanwhile are left in `taken`.
  void remember_new(const std::vector<const ingest::ClaudeCallRef*>& refs, const std::vector<std::int64_t>& ids,
                    std::vector<std::size_t>& taken) {
    std::size_t k = 0;
    if (bulk_) {
      // Without the key's index, plain inserts; the rows of one statement
      // get consecutive rowids ending at the last.
      for (; k + CALLS_PER_STATEMENT <= refs.size(); k += CALLS_PER_STATEMENT) {
        if (!insert_many_) insert_many_.emplace(db_, insert_calls_sql(CALLS_PER_STATEMENT));
        insert_many_->reset();
        for (std::size_t j = 0; j < CALLS_PER_STATEMENT; ++j) {
          const ingest::ClaudeCallRef& ref = *refs[k + j];
          const int first = static_cast<int>(j) * 6 + 1;
          insert_many_->bindNoCopy(first, ref.key);
          insert_many_->bindNoCopy(first + 1, ref.message_id);
          insert_many_->bind(first + 2, ids[k + j]);
          insert_many_->bind(first + 3, ref.sidechain ? 1 : 0);
          insert_many_->bind(first + 4, ref.output_tokens);
          insert_many_->bind(first + 5, ref.token_sum);
        }
        if (insert_many_->exec() != static_cast<int>(CALLS_PER_STATEMENT)) {
          throw std::runtime_error("claude_calls: a row was not written");
        }
        const std::int64_t last = db_.getLastInsertRowid();
        if (last > RowsByHash::MAX_ROWID) throw std::overflow_error("claude_calls: rowid beyond the bulk table");
        for (std::size_t j = 0; j < CALLS_PER_STATEMENT; ++j) {
          const ingest::ClaudeCallRef& ref = *refs[k + j];
          const std::int64_t rowid = last - static_cast<std::int64_t>(CALLS_PER_STATEMENT - 1 - j);
          keys_.add(ref.key, rowid);
          if (!ref.message_id.empty()) messages_.add(ref.message_id, rowid);
        }
      }
    }
    for (; k < refs.size(); ++k) {
      if (!remember(*refs[k], ids[k], *refs[k])) taken.push_back(k);
    }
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
  struct Row {
    std::int64_t rowid = 0;
    std::string message_id;
    StoredCall call;
  };

  // A row in bulk mode, read by its rowid; nullopt when `text` is not what
  // its column `column` (0 the key, 1 the message id) holds.
  std::optional<Row> read_row(std::int64_t rowid, int column, std::string_view text) {
    row_->reset();
    row_->bind(1, rowid);
    if (!row_->executeStep()) return std::nullopt;
    std::optional<Row> row;
    {
      const SQLite::Column value = row_->getColumn(column);
      if (std::string_view(static_cast<const char*>(value.getBlob()), static_cast<std::size_t>(value.getBytes())) ==
          text) {
        row = Row{rowid, row_->getColumn(1).getString(), stored_call(*row_, 2)};
      }
    }
    row_->reset();  // see take_stored_call
    return row;
  }

  std::optional<Row> row_with_key(const std::string& key) {
    std::optional<Row> found;
    keys_.each(key, [&](std::int64_t rowid) {
      if (!found) found = read_row(rowid, 0, key);
    });
    return found;
  }

  // As by_message_ finds it: the first row with the message id, main-chain
  // rows before sidechain ones.
  std::optional<StoredCall> by_message_in_memory(const ingest::ClaudeCallRef& ref) {
    std::optional<Row> best;
    messages_.each(ref.message_id, [&](std::int64_t rowid) {
      auto row = read_row(rowid, 1, ref.message_id);
      if (!row) return;
      if (!best || std::pair(row->call.rank.sidechain, row->rowid) < std::pair(best->call.rank.sidechain, best->rowid)) {
        best = std::move(row);
      }
    });
    if (!best) return std::nullopt;
    return replayed(ref, best->call);
  }

  // A call found by message id is the entry's only when one of them is a
  // sidechain replay.
  static std::optional<StoredCall> replayed(const ingest::ClaudeCallRef& ref, const StoredCall& call) {
    if (!ref.sidechain && !call.rank.sidechain) return std::nullopt;
    return call;
  }

  bool insert(const ingest::ClaudeCallRef& ref, std::int64_t event_id, const ingest::ClaudeCallRef& rank) {
    insert_.reset();
    insert_.bind(1, ref.key);
    bind_call(insert_, ref, event_id, rank, 2);
    return insert_.exec() > 0;
  }

  // Binds message_id, event_id, sidechain, output_tokens, token_sum from `first`.
  static void bind_call(SQLite::Statement& q, const ingest::ClaudeCallRef& ref, std::int64_t event_id,
                        const ingest::ClaudeCallRef& rank, int first) {
    q.bind(first, ref.message_id);
    q.bind(first + 1, event_id);
    q.bind(first + 2, rank.sidechain ? 1 : 0);
    q.bind(first + 3, rank.output_tokens);
    q.bind(first + 4, rank.token_sum);
  }

  static constexpr std::size_t CALLS_PER_STATEMENT = 50;
  static std::string insert_calls_sql(std::size_t rows) {
    std::string sql =
        "INSERT INTO claude_calls (call_key, message_id, event_id, sidechain, output_tokens, token_sum) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
    return sql;
  }

  Db& db_;
  SQLite::Statement by_key_, by_message_, insert_, rerank_, replace_event_;
  std::optional<SQLite::Statement> insert_many_;  // bulk mode's multi-row insert
  bool bulk_ = false;
  bool own_transaction_ = true;  // bulk mode began (and ends) in a write transaction of its own
  RowsByHash keys_, messages_;
  std::optional<SQLite::Statement> row_, update_row_;
};

ClaudeCallStore::ClaudeCallStore(Db& db) : db_(db), table_(std::make_unique<Table>(db)) {}

ClaudeCallStore::~ClaudeCallStore() {
  if (!table_->bulk()) return;
  try {
    table_->end_bulk();
  } catch (const std::exception& ex) {
    // The store's next start builds them.
    log::store()->error("claude_calls indexes not rebuilt: {}", ex.what());
  }
}

void ClaudeCallStore::begin_bulk(std::size_t new_calls, bool in_caller_transaction) {
  table_->begin_bulk(new_calls, in_caller_transaction);
}

void ClaudeCallStore::end_bulk() { table_->end_bulk(); }

ClaudeStoreResult ClaudeCallStore::store(ingest::EventWriter& writer, std::vector<ingest::ClaudeEntry>& entries) {
  ClaudeStoreResult result;
  Db& db = db_;
  Table& table = *table_;
  std::vector<ingest::UsageEvent> fresh;
  std::vector<const ingest::ClaudeCallRef*> fresh_refs;
  fresh.reserve(entries.size());
  fresh_refs.reserve(entries.size());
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
  std::vector<const ingest::ClaudeCallRef*> keyed;
  std::vector<std::int64_t> keyed_ids;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!fresh_refs[i] || ids[i] <= 0) continue;
    keyed.push_back(fresh_refs[i]);
    keyed_ids.push_back(ids[i]);
  }
  std::vector<std::size_t> taken;
  table.remember_new(keyed, keyed_ids, taken);
  std::string twice;  // ids of events whose call another connection stored meanwhile
  for (const std::size_t k : taken) {
    if (!twice.empty()) twice += ',';
    twice += std::to_string(keyed_ids[k]);
    --result.inserted;
    ++result.skipped;
  }
  // In the caller's transaction: the second copy is never visible.
  if (!twice.empty()) delete_events(db, "id IN (" + twice + ")");
  return result;
}

}  // namespace abacor::agent
