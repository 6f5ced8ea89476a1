// One value of a Cursor state database, stored as a bubble and as a composer
// of a database made once, and read by both readers; and the same text as
// a composer's context breakdown.
#include <cstddef>
#include <cstdint>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/cursor_state_reader.h"
#include "fuzz_support.h"

namespace {

const std::filesystem::path& state_db() {
  static const std::filesystem::path path = [] {
    const auto p = abacor::fuzz::scratch_dir() / "state.vscdb";
    std::filesystem::remove(p);
    SQLite::Database db(p, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static SQLite::Database db(state_db(), SQLite::OPEN_READWRITE);
  static SQLite::Statement put(db, "INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)");
  for (const char* key : {"bubbleId:c1:b1", "composerData:c1"}) {
    put.reset();
    put.bind(1, key);
    put.bind(2, text);
    put.exec();
  }
  // Only raw_json is held to UTF-8: the other texts are SQLite's
  // json_extract results and a percent-decoded workspace URI, taken as the
  // file gives them.
  for (const auto& e : abacor::ingest::parse_cursor_vscdb(state_db())) abacor::fuzz::check_raw_json(e);
  for (const auto& e : abacor::ingest::parse_cursor_composers(state_db())) abacor::fuzz::check_raw_json(e);
  (void)abacor::ingest::categories_from_json(abacor::Json(text));
  if (auto value = abacor::parse_json(text)) (void)abacor::ingest::categories_from_json(*value);
  return 0;
}
