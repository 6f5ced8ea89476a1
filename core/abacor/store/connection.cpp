#include "abacor/store/connection.h"

#include <filesystem>
#include <stdexcept>

#include <sqlite3.h>

#include "abacor/paths.h"
#include "abacor/util/owner_only.h"

namespace abacor {

namespace fs = std::filesystem;

namespace {

// A new store file is created empty and owner-only before SQLite opens it:
// SQLite gives its -wal and -shm files the store file's permissions.
void create_owner_only_store(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  try {
    make_owner_only_dir(path.parent_path());
    create_owner_only_file(path, "");
  } catch (const std::exception&) {
    // Another process created it first, or the folder cannot be made; the
    // open below reports what matters.
  }
}

}  // namespace

void secure_store_files() {
  const fs::path path = db_path();
  make_owner_only_dir(path.parent_path());
  create_owner_only_store(path);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path file = path;
    file += suffix;
    restrict_to_owner(file);
  }
}

Db get_db() {
  const fs::path path = db_path();
  create_owner_only_store(path);
  // A connection belongs to the one thread that opened it, so SQLite's
  // per-connection mutex (taken on every call) is left out.
  Db db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 30000);
  // WAL with synchronous=NORMAL: a commit is atomic and survives a crash of
  // the process; only a power loss may drop the last commits, never corrupt.
  // 16 KB pages: every page costs a write call per commit and a read call
  // per scan, and this store is written in bulk and read by whole-table
  // scans; measured about twice as fast as 4 KB pages for bulk inserts,
  // while larger pages made commits that touch scattered index pages costly.
  // The pragma only takes effect on a new, empty file.
  db.exec("PRAGMA page_size=16384");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  // 64 MB of page cache keeps the index pages of a bulk insert in memory;
  // it is only allocated as pages are touched.
  db.exec("PRAGMA cache_size=-65536");
  db.exec("PRAGMA foreign_keys=ON");
  return db;
}

Db get_scan_db() {
  Db db = get_db();
  db.exec("PRAGMA cache_size=256");
  return db;
}

Db get_bulk_db() {
  Db db = get_db();
  db.exec("PRAGMA cache_size=-16384");
  // A multi-row INSERT keeps a statement journal (to undo itself alone on
  // failure); in memory it costs no file writes.
  db.exec("PRAGMA temp_store=MEMORY");
  return db;
}

void run_on_connection(Db* conn, const std::function<void(Db&)>& work) {
  if (conn) {
    work(*conn);
    return;
  }
  Db db = get_db();
  WriteTransaction tx(db);
  work(db);
  tx.commit();
}

void read_on_connection(Db* conn, const std::function<void(Db&)>& work) {
  if (conn) {
    work(*conn);
    return;
  }
  Db db = get_db();
  work(db);
}

std::vector<std::string> stepped_statements(Db& db) {
  std::vector<std::string> out;
  sqlite3* handle = db.getHandle();
  for (sqlite3_stmt* st = sqlite3_next_stmt(handle, nullptr); st; st = sqlite3_next_stmt(handle, st)) {
    if (sqlite3_stmt_busy(st)) out.emplace_back(sqlite3_sql(st));
  }
  return out;
}

void check_nothing_stepped([[maybe_unused]] Db& db) {
#ifndef NDEBUG
  const std::vector<std::string> stepped = stepped_statements(db);
  if (stepped.empty()) return;
  std::string text = "statements left stepped at a commit:";
  for (const std::string& sql : stepped) text += "\n  " + sql;
  throw std::logic_error(text);
#endif
}

bool has_column(Db& db, const std::string& table, const std::string& column) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

}  // namespace abacor
