#pragma once
// A file still being written (an upload as it arrives), which a line reader
// may follow while it grows: the reader waits at the written end instead of
// taking it for the end of the file, until the writer says the file is
// complete (then the end is the end) or failed (then the reader throws, and
// the import it feeds stores nothing).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace abacor::ingest {

class GrowingFile {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t size = 0;  // bytes written and readable
    bool complete = false;
    bool failed = false;
    // The readable size once it is beyond `offset`, or `offset` itself when
    // the file is complete there. Throws when the writer failed.
    std::uint64_t wait_beyond(std::uint64_t offset);
  };

  // Registers `path` as growing until complete(), fail() or destruction
  // (which fails it when it was not completed).
  explicit GrowingFile(std::filesystem::path path);
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // The first `size` bytes are written and can be read.
  void grew(std::uint64_t size);
  void complete();
  void fail();

  // The state of `path` while it is growing; null for an ordinary file.
  static std::shared_ptr<State> find(const std::filesystem::path& path);

 private:
  void finish(bool ok);
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

}  // namespace abacor::ingest
