/*
 * Applies the requested changes to stored events and counts the rows changed; it opens no
 * transaction, so undoing a partial run is up to the caller.
 */
#include "abacor/ingest/event_repairs.h"

namespace abacor::ingest {

std::int64_t apply_repairs(Db& db, const EventRepairs& repairs) {
  std::int64_t changed = 0;
  if (repairs.cursor_default_models) {
    changed += db.exec("UPDATE events SET model = 'cursor-auto' WHERE source = 'cursor' AND model = 'default'");
  }
  if (!repairs.raw_json.empty()) {
    SQLite::Statement update(db, "UPDATE events SET raw_json = ? WHERE id = ?");
    for (const RawJsonRepair& r : repairs.raw_json) {
      // A statement must be reset before SQLite accepts new bindings.
      update.reset();
      update.bind(1, r.raw_json);
      update.bind(2, r.event_id);
      changed += update.exec();
    }
  }
  return changed;
}

}  // namespace abacor::ingest
