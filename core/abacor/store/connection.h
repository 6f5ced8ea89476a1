#pragma once
// Connections to the store: one SQLite file "abacor.db" in the data directory.
//
// Every operation opens its own short-lived connection with get_db() unless
// it is handed one; connections never cross threads. Operations that take a
// connection run on it and leave the commit to the caller.
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace abacor {

using Db = SQLite::Database;

// Makes the data directory, the store and its -wal, -shm and -journal files
// owner-only (util/owner_only), creating the directory and an empty store
// file when missing, so that a store made before this rule is tightened
// too. Throws std::filesystem::filesystem_error when the directory cannot
// be created.
void secure_store_files();

// Opens the store at db_path(). A missing store is first created empty and
// owner-only, in an owner-only data directory, so that SQLite gives its WAL
// files the same permissions.
// The connection is in write-ahead-log mode with a 30000 ms busy timeout and
// foreign keys enforced. Throws SQLite::Exception when the file cannot be opened.
Db get_db();

// get_db() with a small page cache, for a request that reads each page
// about once (a view, an audit): the event count over an index of the
// events and scans of rollups. With the store's usual 64 MB cache every
// request allocated a fresh 16 KB block per page read, tens of megabytes
// that the allocator handed back to the system at close; faulting them in
// again cost ten times the reads themselves. A few hundred pages are reused
// instead.
Db get_scan_db();

// A connection for a bulk write (an upload, the catch-up import): a 16 MB
// page cache and temporary tables in memory. The writer appends to `events`
// but inserts at scattered places of indexes, whose pages must stay cached
// (a page pushed out of a transaction's cache is written to the WAL and read
// back); every page the cache takes is fresh memory, a page fault each.
// Measured on 1 GB of logs: 4 MB 6.0-6.6 s, 16 MB 3.9-4.3 s, 32 MB 4.1-4.3 s.
Db get_bulk_db();

// Holds one connection to the store open while it lives. SQLite checkpoints
// the WAL and syncs the file whenever the last connection to a store closes
// (10 to 30 ms here); with the short-lived connection of every operation that
// was the price of most requests and of every file a scan stores. The running
// service keeps a keeper, so closes are cheap; commits checkpoint the WAL
// automatically once it holds 1000 pages, and the keeper's own close
// checkpoints what is left.
class StoreKeeper {
 public:
  StoreKeeper() : db_(get_db()) {}

 private:
  Db db_;
};

// A transaction that takes the write lock when it begins (BEGIN IMMEDIATE).
// Every transaction that writes starts this way: a deferred one that reads
// first fails at once with "database is locked" when another writer got in
// between, while this one waits its turn under the busy timeout.
class WriteTransaction : public SQLite::Transaction {
 public:
  explicit WriteTransaction(Db& db) : SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE) {}
};

// Runs `work` on `conn` when given (the caller commits), else on a connection
// of its own inside a write transaction that it commits and closes.
void run_on_connection(Db* conn, const std::function<void(Db&)>& work);
// Runs reads on `conn` when given, else on a connection of its own without a
// transaction, so that they never wait for the store's write lock.
void read_on_connection(Db* conn, const std::function<void(Db&)>& work);

// The SQL of the statements of `db` that were stepped and neither ran to
// their end nor were reset. Each holds the connection's read snapshot open
// past every commit, and no checkpoint copies the WAL beyond it.
std::vector<std::string> stepped_statements(Db& db);
// In a debug build, throws std::logic_error naming them when there are any;
// a long writer checks it at each commit. Nothing in a release build.
void check_nothing_stepped(Db& db);

// True when `table` has a column `column` (PRAGMA table_info).
bool has_column(Db& db, const std::string& table, const std::string& column);

}  // namespace abacor
