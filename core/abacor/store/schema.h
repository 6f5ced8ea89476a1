#pragma once
// Creating the store and bringing older stores to the current shape.
#include "abacor/store/connection.h"

namespace abacor {

// Creates every table and index that is missing, migrates older shapes and
// creates the event rollup. Idempotent; on a store this process prepared
// and nobody changed since (its schema version), one read of the version
// and nothing else. While an import holds the data folder's import lock
// (store/import_lock.h) it never touches claude_calls' indexes, and leaves
// a store it prepared before as it is. Thread-safe. Throws on store errors.
void init_db();

// Runs the migration on `db` (exposed for tests of legacy shapes).
void migrate(Db& db);

}  // namespace abacor
