// An OpenCode-schema database: the input as the file itself (SQLite reads
// whatever it holds), and its bytes as one message row's `data` of a well
// formed database. The read either throws OpenCodeDbError or keeps the
// events' promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/opencode_reader.h"
#include "fuzz_support.h"

namespace {

void check(const std::filesystem::path& path) {
  try {
    const auto read = abacor::ingest::read_opencode_db(path, "opencode");
    std::vector<abacor::ingest::UsageEvent> events;
    for (const auto& c : read.calls) events.push_back(c.event);
    abacor::fuzz::check_events(events);
  } catch (const abacor::ingest::OpenCodeDbError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(abacor::fuzz::input_file("opencode.db", data, size));
  const auto path = abacor::fuzz::scratch_dir() / "rows.db";
  std::filesystem::remove(path);
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE session (id text PRIMARY KEY, directory text);"
            "CREATE TABLE message (id text PRIMARY KEY, session_id text, time_created integer, time_updated integer, data text)");
    SQLite::Statement insert(db, "INSERT INTO message VALUES ('m', 's', 1, 1, ?)");
    insert.bind(1, std::string(reinterpret_cast<const char*>(data), size));
    insert.exec();
  }
  check(path);
  return 0;
}
