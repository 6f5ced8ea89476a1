#include "abacor/ingest/file_import.h"

#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/store/summaries.h"

namespace abacor::ingest {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

ImportResult import_file(const std::filesystem::path& path, FileParser parser) {
  ImportResult result;
  Db db = get_db();
  db.exec("PRAGMA temp_store=MEMORY");
  // The whole import is one write transaction: other writers wait for it,
  // readers see all of it or none, and a failure (or the process ending)
  // at any point leaves nothing of the file behind.
  WriteTransaction tx(db);
  EventWriter writer(db, true);
  std::vector<UsageEvent> chunk;
  chunk.reserve(INSERT_CHUNK_SIZE);
  parser(path, [&](UsageEvent&& e) {
    result.total_input = saturating_add(result.total_input, e.input_tokens);
    result.total_output = saturating_add(result.total_output, e.output_tokens);
    chunk.push_back(std::move(e));
    if (chunk.size() == INSERT_CHUNK_SIZE) {
      result.events_imported += writer.write(chunk);
      chunk.clear();
    }
  });
  result.events_imported += writer.write(chunk);
  regenerate_summary_full(&db);
  tx.commit();
  return result;
}

std::filesystem::path upload_dir() { return data_dir() / "uploads"; }

void clear_upload_dir() {
  std::error_code ec;
  const auto dir = upload_dir();
  if (!std::filesystem::exists(dir, ec)) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
    if (rm) log::store()->warn("cannot remove {}: {}", entry.path().string(), rm.message());
  }
  if (ec) log::store()->warn("cannot read {}: {}", dir.string(), ec.message());
}

}  // namespace abacor::ingest
