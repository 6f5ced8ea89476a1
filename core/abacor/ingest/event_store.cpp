#include "abacor/ingest/event_store.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "abacor/database.h"
#include "abacor/event_rollup.h"
#include "abacor/log.h"

namespace abacor::ingest {

namespace {

const char* missing_field(const UsageEvent& e) {
  if (!e.source) return "missing field 'source'";
  if (!e.timestamp) return "missing field 'timestamp'";
  if (!e.event_type) return "missing field 'event_type'";
  return nullptr;
}

// The strings outlive the statement's execution, so SQLite need not copy them.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
  if (value) {
    q.bindNoCopy(index, *value);
  } else {
    q.bind(index);
  }
}

}  // namespace

std::int64_t insert_events(const std::vector<UsageEvent>& events) {
  if (events.empty()) return 0;
  Db db = get_db();
  SQLite::Statement insert(db,
                           "INSERT INTO events (source, timestamp, event_type, model, input_tokens, "
                           "output_tokens, cache_hit, raw_json, session_id, project, data_origin) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::int64_t written = 0;
  for (std::size_t start = 0; start < events.size(); start += INSERT_CHUNK_SIZE) {
    const std::size_t end = std::min(events.size(), start + INSERT_CHUNK_SIZE);
    const std::size_t chunk_size = end - start;
    std::vector<const UsageEvent*> rows;
    rows.reserve(chunk_size);
    for (std::size_t i = start; i < end; ++i) {
      if (const char* why = missing_field(events[i])) {
        log::store()->warn("insert_events: skip row {}/{}: {}", i - start + 1, chunk_size, why);
        continue;
      }
      rows.push_back(&events[i]);
    }
    if (rows.empty()) continue;
    try {
      SQLite::Transaction tx(db);
      std::int64_t first_id = 0;
      for (const UsageEvent* e : rows) {
        insert.reset();
        bind_optional(insert, 1, e->source);
        bind_optional(insert, 2, e->timestamp);
        bind_optional(insert, 3, e->event_type);
        bind_optional(insert, 4, e->model);
        insert.bind(5, e->input_tokens);
        insert.bind(6, e->output_tokens);
        insert.bind(7, e->cache_hit);
        bind_optional(insert, 8, e->raw_json);
        bind_optional(insert, 9, e->session_id);
        bind_optional(insert, 10, e->project);
        if (e->data_origin.empty()) {
          insert.bind(11, "real");
        } else {
          insert.bindNoCopy(11, e->data_origin);
        }
        insert.exec();
        if (first_id == 0) first_id = db.getLastInsertRowid();
      }
      rollup_add_range(db, first_id, db.getLastInsertRowid(),
                       static_cast<std::int64_t>(rows.size()));
      tx.commit();
      written += static_cast<std::int64_t>(rows.size());
    } catch (const std::exception& ex) {
      log::store()->error("insert_events batch failed: {}", ex.what());
      throw;
    }
  }
  return written;
}

void regenerate_summary_public(bool full) {
  if (full) {
    regenerate_summary_full();
  } else {
    regenerate_summary();
  }
}

}  // namespace abacor::ingest
