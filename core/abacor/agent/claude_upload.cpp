#include "abacor/agent/claude_upload.h"

#include <memory>
#include <vector>

#include "abacor/agent/claude_calls.h"
#include "abacor/agent/catch_up.h"

namespace abacor::agent {

namespace {

class UploadCalls : public ingest::CallStore {
 public:
  // Inside the upload's write transaction, which stays open until this is
  // destroyed: a large upload into a store of few calls looks keys up in
  // memory and builds the key indexes once at its end (random keys would
  // have each insert rewrite index pages: 1 GB took 2.3 s instead of 1.6).
  UploadCalls(Db& db, std::size_t expected_calls) : calls_(db) { calls_.begin_bulk(expected_calls, true); }

  Stored store(ingest::EventWriter& writer, std::vector<ingest::ClaudeEntry>& entries) override {
    const ClaudeStoreResult r = calls_.store(writer, entries);
    return Stored{r.inserted, r.replaced + r.skipped, r.replaced};
  }

 private:
  ClaudeCallStore calls_;
};

}  // namespace

ingest::ImportResult import_claude_upload(const std::filesystem::path& path) {
  return ingest::import_claude_file(path, [&path](Db& db) -> std::unique_ptr<ingest::CallStore> {
    // Asked inside the upload's write transaction: a catch-up that begins
    // later reads its keys after this commit, and so holds the upload's.
    if (catch_up_progress().state == "running") throw CatchUpRunning();
    // The whole file has arrived by now. About one call per 9 KB of log.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return std::make_unique<UploadCalls>(db, ec ? 0 : static_cast<std::size_t>(size / 9000));
  });
}

}  // namespace abacor::agent
