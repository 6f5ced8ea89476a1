#include "abacor/agent/claude_upload.h"

#include <memory>
#include <vector>

#include "abacor/agent/claude_calls.h"
#include "abacor/agent/catch_up.h"

namespace abacor::agent {

namespace {

class UploadCalls : public ingest::CallStore {
 public:
  explicit UploadCalls(Db& db) : calls_(db) {}

  Stored store(ingest::EventWriter& writer, std::vector<ingest::ClaudeEntry>& entries) override {
    const ClaudeStoreResult r = calls_.store(writer, entries);
    return Stored{r.inserted, r.replaced + r.skipped, r.replaced};
  }

 private:
  // Never in bulk mode: that drops the key indexes in a transaction of its
  // own, which an import that must be all or nothing cannot do.
  ClaudeCallStore calls_;
};

}  // namespace

ingest::ImportResult import_claude_upload(const std::filesystem::path& path) {
  return ingest::import_claude_file(path, [](Db& db) -> std::unique_ptr<ingest::CallStore> {
    // Asked inside the upload's write transaction: a catch-up that begins
    // later reads its keys after this commit, and so holds the upload's.
    if (catch_up_progress().state == "running") throw CatchUpRunning();
    return std::make_unique<UploadCalls>(db);
  });
}

}  // namespace abacor::agent
