#pragma once
// Creating the store and bringing older stores to the current shape.
#include "abacor/store/connection.h"

namespace abacor {

// Creates every table and index that is missing, migrates older shapes and
// creates the event rollup. Idempotent and cheap on a current store. Throws
// on store errors.
void init_db();

// Runs the migration on `db` (exposed for tests of legacy shapes).
void migrate(Db& db);

}  // namespace abacor
