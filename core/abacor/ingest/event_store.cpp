#include "abacor/ingest/event_store.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "abacor/store/summaries.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/log.h"
#include "abacor/store/wal_checkpointer.h"

namespace abacor::ingest {

namespace {

const char* missing_field(const UsageEvent& e) {
  if (!e.source) return "missing field 'source'";
  if (!e.timestamp) return "missing field 'timestamp'";
  if (!e.event_type) return "missing field 'event_type'";
  return nullptr;
}

// OR IGNORE spares every statement its statement journal (a copy of each
// page it touches that was already dirty, to undo it alone): no row can be
// ignored, since the required fields are checked before binding and events
// has no other constraint; the count of rows written is checked all the
// same, since the ids given out depend on it.
constexpr const char* INSERT_HEAD =
    "INSERT OR IGNORE INTO events (source, timestamp, event_type, model, input_tokens, output_tokens, "
    "cache_hit, raw_json, session_id, project, data_origin) VALUES ";
constexpr const char* ROW_PLACEHOLDERS = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr int COLUMNS = 11;

// Rows per INSERT statement: one statement per 50 rows does the statement's
// fixed work (AUTOINCREMENT bookkeeping, reset, bind) once for all of them.
constexpr std::size_t ROWS_PER_STATEMENT = 50;

// Bulk writes from this many events on hand their WAL checkpoints to a thread
// of their own (see wal_checkpointer.h).
constexpr std::size_t BACKGROUND_CHECKPOINT_FROM = 8 * INSERT_CHUNK_SIZE;

std::string insert_sql(std::size_t rows) {
  std::string sql = INSERT_HEAD;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += ROW_PLACEHOLDERS;
  }
  return sql;
}

const std::string& stored_origin(const UsageEvent& e) {
  static const std::string REAL = "real";
  return e.data_origin.empty() ? REAL : e.data_origin;
}

// The strings outlive the statement's execution, so SQLite need not copy them.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
  if (value) {
    q.bindNoCopy(index, *value);
  } else {
    q.bind(index);
  }
}

void bind_row(SQLite::Statement& q, int first, const UsageEvent& e) {
  bind_optional(q, first, e.source);
  bind_optional(q, first + 1, e.timestamp);
  bind_optional(q, first + 2, e.event_type);
  bind_optional(q, first + 3, e.model);
  q.bind(first + 4, e.input_tokens);
  q.bind(first + 5, e.output_tokens);
  q.bind(first + 6, e.cache_hit);
  bind_optional(q, first + 7, e.raw_json);
  bind_optional(q, first + 8, e.session_id);
  bind_optional(q, first + 9, e.project);
  q.bindNoCopy(first + 10, stored_origin(e));
}

}  // namespace

EventWriter::EventWriter(Db& db, bool in_caller_transaction)
    : db_(db),
      in_caller_transaction_(in_caller_transaction),
      insert_many_(db, insert_sql(ROWS_PER_STATEMENT)),
      insert_one_(db, insert_sql(1)),
      rollup_(std::make_unique<RollupBatch>(db)),
      rule_rollup_(std::make_unique<OutputRuleBatch>(db)) {}

EventWriter::~EventWriter() = default;

std::int64_t EventWriter::write(const std::vector<UsageEvent>& events, std::vector<std::int64_t>* ids) {
  std::int64_t written = 0;
  if (ids) ids->assign(events.size(), 0);
  std::vector<std::size_t> row_index;
  std::vector<const UsageEvent*> rows;
  std::vector<std::int64_t> chunk_ids;
  rows.reserve(INSERT_CHUNK_SIZE);
  for (std::size_t start = 0; start < events.size(); start += INSERT_CHUNK_SIZE) {
    const std::size_t end = std::min(events.size(), start + INSERT_CHUNK_SIZE);
    const std::size_t chunk_size = end - start;
    rows.clear();
    row_index.clear();
    for (std::size_t i = start; i < end; ++i) {
      if (const char* why = missing_field(events[i])) {
        log::store()->warn("insert_events: skip row {}/{}: {}", i - start + 1, chunk_size, why);
        continue;
      }
      rows.push_back(&events[i]);
      row_index.push_back(i);
    }
    if (rows.empty()) continue;
    try {
      // A chunk is a transaction of its own, so that a failed chunk leaves
      // nothing of itself behind; inside the caller's transaction, the
      // caller rolls all of it back.
      std::optional<WriteTransaction> tx;
      if (!in_caller_transaction_) tx.emplace(db_);
      std::size_t i = 0;
      const auto written_all = [](int changed, std::size_t expected) {
        if (changed != static_cast<int>(expected)) throw std::runtime_error("insert_events: a row was not written");
      };
      for (; i + ROWS_PER_STATEMENT <= rows.size(); i += ROWS_PER_STATEMENT) {
        insert_many_.reset();
        for (std::size_t k = 0; k < ROWS_PER_STATEMENT; ++k) {
          bind_row(insert_many_, static_cast<int>(k) * COLUMNS + 1, *rows[i + k]);
        }
        written_all(insert_many_.exec(), ROWS_PER_STATEMENT);
      }
      for (; i < rows.size(); ++i) {
        insert_one_.reset();
        bind_row(insert_one_, 1, *rows[i]);
        written_all(insert_one_.exec(), 1);
      }
      for (const UsageEvent* e : rows) {
        rollup_->add(*e->timestamp, *e->source, e->model ? &*e->model : nullptr, stored_origin(*e),
                     e->cache_hit, e->input_tokens, e->output_tokens);
        rule_rollup_->add(*e->source, e->model ? &*e->model : nullptr, *e->event_type, e->cache_hit,
                          e->input_tokens, e->output_tokens, e->raw_json ? &*e->raw_json : nullptr,
                          e->rule_text_mask);
      }
      const std::int64_t last_id = db_.getLastInsertRowid();
      rollup_->commit_to(last_id, static_cast<std::int64_t>(rows.size()));
      rule_rollup_->commit_to(last_id, static_cast<std::int64_t>(rows.size()));
      // The chunk's rows were inserted in order under the write lock, so
      // their ids are the consecutive ones ending at the last.
      const std::int64_t first_id = last_id - static_cast<std::int64_t>(rows.size()) + 1;
      if (ids) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
          (*ids)[row_index[k]] = first_id + static_cast<std::int64_t>(k);
        }
      }
      if (std::any_of(rows.begin(), rows.end(), [](const UsageEvent* e) { return e->claude_cache.has_value(); })) {
        if (!claude_cache_) claude_cache_ = std::make_unique<ClaudeCacheBatch>(db_);
        chunk_ids.resize(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) chunk_ids[k] = first_id + static_cast<std::int64_t>(k);
        write_claude_cache_tokens(*claude_cache_, rows, chunk_ids);
      }
      if (tx) tx->commit();
      written += static_cast<std::int64_t>(rows.size());
    } catch (const std::exception& ex) {
      log::store()->error("insert_events batch failed: {}", ex.what());
      throw;
    }
  }
  return written;
}

void write_claude_cache_tokens(ClaudeCacheBatch& batch, std::span<const UsageEvent* const> rows,
                               std::span<const std::int64_t> ids) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const UsageEvent& e = *rows[k];
    if (!e.claude_cache) continue;
    batch.add(ids[k], *e.timestamp, e.model ? &*e.model : nullptr, e.cache_hit, e.input_tokens,
              e.output_tokens, *e.claude_cache);
  }
  batch.commit();
}

std::int64_t insert_events(const std::vector<UsageEvent>& events) {
  if (events.empty()) return 0;
  Db db = get_db();
  // A multi-row INSERT keeps a statement journal (to undo itself alone on
  // failure); in memory it costs no file writes. This connection is closed
  // when the write ends.
  db.exec("PRAGMA temp_store=MEMORY");
  std::optional<BackgroundCheckpointer> checkpointer;
  if (events.size() >= BACKGROUND_CHECKPOINT_FROM) checkpointer.emplace(db);
  EventWriter writer(db, false);
  return writer.write(events);
}

void regenerate_summary_public(bool full) {
  if (full) {
    regenerate_summary_full();
  } else {
    regenerate_summary();
  }
}

}  // namespace abacor::ingest
