/*
 * Connects the writer of a file with readers on other threads that wait for its bytes. The
 * constructor enters a shared State in a registry keyed by path, find hands it out, and finish
 * removes it and wakes the waiting readers. A reader must therefore look the path up before the
 * writer finishes, but may keep the State after the GrowingFile is gone.
 */
#include "abacor/ingest/growing_file.h"

#include <map>
#include <stdexcept>

namespace abacor::ingest {

namespace {

std::mutex registry_mutex;
std::map<std::filesystem::path, std::shared_ptr<GrowingFile::State>> registry;

}  // namespace

std::uint64_t GrowingFile::State::wait_beyond(std::uint64_t offset) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return size > offset || complete || failed; });
  if (failed) throw std::runtime_error("the upload ended before its file was complete");
  return size;
}

GrowingFile::GrowingFile(std::filesystem::path path)
    : path_(std::move(path)), state_(std::make_shared<State>()) {
  std::lock_guard lock(registry_mutex);
  registry[path_] = state_;
}

GrowingFile::~GrowingFile() { finish(false); }

void GrowingFile::grew(std::uint64_t size) {
  {
    std::lock_guard lock(state_->mutex);
    state_->size = size;
  }
  state_->changed.notify_all();
}

void GrowingFile::complete() { finish(true); }
void GrowingFile::fail() { finish(false); }

void GrowingFile::finish(bool ok) {
  {
    std::lock_guard lock(registry_mutex);
    const auto it = registry.find(path_);
    // A later GrowingFile for the same path may have replaced the entry, and that one must stay.
    if (it != registry.end() && it->second == state_) registry.erase(it);
  }
  {
    std::lock_guard lock(state_->mutex);
    // The first outcome stands, so the destructor's finish(false) changes nothing after
    // complete().
    if (state_->complete || state_->failed) return;
    (ok ? state_->complete : state_->failed) = true;
  }
  state_->changed.notify_all();
}

std::shared_ptr<GrowingFile::State> GrowingFile::find(const std::filesystem::path& path) {
  std::lock_guard lock(registry_mutex);
  const auto it = registry.find(path);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace abacor::ingest
