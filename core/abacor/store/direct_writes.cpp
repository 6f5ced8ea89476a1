#include "abacor/store/direct_writes.h"

#include "abacor/log.h"

namespace abacor {

DirectWrites::DirectWrites(Db& db) : db_(db) {
  try {
    // Answers the mode it is in afterwards: still "wal" when another
    // connection has the store open.
    active_ = db_.execAndGet("PRAGMA journal_mode=DELETE").getString() == "delete";
    if (active_) db_.exec("PRAGMA synchronous=FULL");
  } catch (const SQLite::Exception& e) {
    log::store()->info("bulk write stays in WAL mode: {}", e.what());
  }
}

DirectWrites::~DirectWrites() {
  if (!active_) return;
  try {
    db_.exec("PRAGMA synchronous=NORMAL");
    db_.execAndGet("PRAGMA journal_mode=WAL");
  } catch (const std::exception& e) {
    log::store()->warn("store not returned to WAL mode: {}", e.what());
  }
}

bool store_holds_no_events(Db& db) {
  return db.execAndGet("SELECT NOT EXISTS (SELECT 1 FROM events)").getInt() != 0;
}

}  // namespace abacor
