#include "abacor/agent/claude_upload.h"

#include <memory>
#include <vector>

#include "abacor/agent/claude_calls.h"
#include "abacor/agent/catch_up.h"
#include "abacor/agent/scan_lock.h"

namespace abacor::agent {

namespace {

class UploadCalls : public ingest::CallStore {
 public:
  // Inside the upload's write transaction, which stays open until this is
  // destroyed: a large upload into a store of few calls looks keys up in
  // memory and builds the key indexes once at its end (random keys would
  // have each insert rewrite index pages: 1 GB took 2.3 s instead of 1.6).
  UploadCalls(Db& db, ImportLockHold lock, std::size_t expected_calls) : lock_(std::move(lock)), calls_(db) {
    calls_.begin_bulk(expected_calls, true);
  }

  Stored store(ingest::EventWriter& writer, std::vector<ingest::ClaudeEntry>& entries) override {
    const ClaudeStoreResult r = calls_.store(writer, entries);
    return Stored{r.inserted, r.replaced + r.skipped, r.replaced};
  }

 private:
  ImportLockHold lock_;  // held until the upload's calls are stored
  ClaudeCallStore calls_;
};

}  // namespace

ingest::ImportResult import_claude_upload(const std::filesystem::path& path) {
  return ingest::import_claude_file(path, [&path](Db& db) -> std::unique_ptr<ingest::CallStore> {
    // Asked inside the upload's write transaction: a catch-up that begins
    // later reads its keys after this commit, and so holds the upload's.
    if (catch_up_progress().state == "running") throw CatchUpRunning();
    // Another process's import: the upload waits a little for it, then
    // gives up its write transaction (the other may be waiting for it) and
    // answers that an import runs. This process's scans wait for the write
    // transaction as before.
    auto lock = wait_for_import_lock(UPLOAD_WAIT_LIMIT);
    if (!lock) throw CatchUpRunning();
    // The whole file has arrived by now. About one call per 9 KB of log.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return std::make_unique<UploadCalls>(db, std::move(*lock), ec ? 0 : static_cast<std::size_t>(size / 9000));
  });
}

}  // namespace abacor::agent
