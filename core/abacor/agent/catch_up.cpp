#include "abacor/agent/catch_up.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "abacor/agent/file_committer.h"
#include "abacor/agent/scan_lock.h"
#include "abacor/agent/watch_state.h"
#include "abacor/ingest/coverage.h"
#include "abacor/log.h"
#include "abacor/store/connection.h"
#include "abacor/store/direct_writes.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/store/rows.h"
#include "abacor/store/summaries.h"
#include "abacor/store/wal_checkpointer.h"
#include "abacor/util/piece_exchange.h"
#include "abacor/util/process.h"
#include "abacor/util/time.h"

namespace abacor::agent {

using ingest::FileRead;
using ingest::UsageEvent;

namespace {

struct CatchUpState {
  std::mutex mutex;
  CatchUpProgress progress;
  std::unique_ptr<std::jthread> thread;
};

CatchUpState& catch_up_state() {
  static CatchUpState s;
  return s;
}

void publish(const CatchUpProgress& p) {
  CatchUpState& s = catch_up_state();
  std::lock_guard lock(s.mutex);
  s.progress = p;
}

// A parsed piece of a file; the last one carries the position, or the
// reason the file could not be read. (Taking files strictly one after the
// other instead of pieces of any file left one parser waiting on the
// other's file most of the time: one parser is slower than the writer.)
struct Piece {
  FileRead read;
  bool last = false;
  std::exception_ptr failure;  // the read failed (last pieces only)
};

// Reading each event's raw_json for the output rules' fragments is work the
// parser threads take off the one writer.
void find_rule_masks(FileRead& read) {
  auto find = [](UsageEvent& e) {
    if (e.raw_json) e.rule_text_mask = output_rule_text_mask(*e.raw_json);
  };
  for (ingest::ClaudeEntry& entry : read.claude) find(entry.event);
  for (UsageEvent& e : read.events) find(e);
}

// How long the catch-up's write transaction stays open at most before it is
// committed (plus the time to store one file), and how many files it holds
// at most, so that progress moves on a tree of many small files too.
constexpr auto CATCH_UP_GROUP_TIME = std::chrono::milliseconds(250);
constexpr std::size_t CATCH_UP_GROUP_FILES = 64;
// Without the WAL (a first import), a commit waits for the disk twice and
// other writers wait anyway: fewer, longer groups after the first (which
// shows progress soon). With groups of 250 ms or 64 files the commits took
// a fifth of a 1 GB import.
constexpr auto DIRECT_GROUP_TIME = std::chrono::milliseconds(1000);
constexpr std::size_t DIRECT_GROUP_FILES = 1024;

// How much lower the parsers' scheduling priority is than the writer's.
constexpr int PARSER_NICE = 5;

// The files of a tree are taken in rounds of at most this many: per file
// waiting for its round the catch-up keeps its folder (shared with the
// others in it), its name and its reader, about 40 bytes, instead of its
// watch target and candidate (a million logs took 800 MB). Rounds of
// 100,000 took 79 s and 255 MB for a million logs, of 20,000 87 s and
// 166 MB.
constexpr std::size_t CATCH_UP_ROUND_FILES = 20000;

// Every watch target, held compactly until its round.
class TargetList {
 public:
  void add(ingest::WatchTarget&& t) {
    const auto [it, fresh] = folder_index_.try_emplace(t.path.parent_path().native(),
                                                      static_cast<std::uint32_t>(folders_.size()));
    if (fresh) folders_.push_back(t.path.parent_path());
    entries_.push_back(Entry{it->second, t.kind, t.exists, false, t.path.filename().native()});
  }
  std::size_t size() const { return entries_.size(); }
  // The targets of entries [begin, end), those marked changed only when asked.
  std::vector<ingest::WatchTarget> targets(std::size_t begin, std::size_t end, bool changed_only) const {
    std::vector<ingest::WatchTarget> out;
    for (std::size_t i = begin; i < end; ++i) {
      const Entry& e = entries_[i];
      if (changed_only && !e.changed) continue;
      const ingest::ReaderSpec& reader = ingest::reader_spec(e.kind);
      std::filesystem::path path = folders_[e.folder] / e.name;
      std::string label = reader.file_label(path);
      out.push_back(ingest::WatchTarget{std::move(path), std::string(reader.source), e.exists, std::move(label), e.kind});
    }
    return out;
  }
  void mark_changed(std::size_t i) { entries_[i].changed = true; }
  void done_listing() { folder_index_ = {}; }

 private:
  struct Entry {
    std::uint32_t folder;
    ingest::ReaderKind kind;
    bool exists;
    bool changed;  // found changed when the totals were counted
    std::filesystem::path::string_type name;
  };
  std::vector<std::filesystem::path> folders_;
  std::unordered_map<std::filesystem::path::string_type, std::uint32_t> folder_index_;
  std::vector<Entry> entries_;
};

CatchUpProgress catch_up_locked(std::stop_token stop,
                                const std::function<void(const CatchUpProgress&)>& on_progress) {
  CatchUpProgress p;
  p.state = "running";
  p.started_at = utc_now_z();
  TargetList list;
  ingest::each_watch_target([&](ingest::WatchTarget&& t) { list.add(std::move(t)); });
  list.done_listing();
  Db db = get_bulk_db();
  // The totals first, so that progress runs to a known end; the files found
  // changed are marked and only they are looked at again in their round.
  for (std::size_t begin = 0; begin < list.size(); begin += CATCH_UP_ROUND_FILES) {
    const std::size_t end = std::min(list.size(), begin + CATCH_UP_ROUND_FILES);
    const std::vector<ingest::WatchTarget> targets = list.targets(begin, end, false);
    std::int64_t unchanged = 0;
    for (const Candidate& c : changed_targets(db, targets, unchanged)) {
      list.mark_changed(begin + static_cast<std::size_t>(c.target - targets.data()));
      ++p.files_total;
      p.bytes_total += bytes_to_read(c);
    }
  }
  publish(p);
  if (on_progress) on_progress(p);

  // The first import into a store without events writes its pages once,
  // with a rollback journal (store/direct_writes.h). Otherwise the WAL is
  // copied back into the database by a thread of its own while the writer
  // goes on (the writer alone is the bottleneck, and a core is left over
  // while it works): 8% faster on 1 GB than one pass at the end, and the
  // WAL stays under 128 MB.
  std::optional<DirectWrites> direct;
  if (p.files_total > 0 && store_holds_no_events(db)) direct.emplace(db);
  std::optional<BackgroundCheckpointer> checkpointer;
  if (!direct || !direct->active()) checkpointer.emplace(db, BackgroundCheckpointer::Limits{2000, 8000});
  std::exception_ptr write_error;
  bool completed = false;
  try {
    // Files are committed in groups: one transaction per group writes each
    // touched index page once per group instead of once per file, while
    // other writers wait at most CATCH_UP_GROUP_TIME (plus the time to
    // finish the files begun) for their turn. A group ends only when no
    // file is begun, so that a file's events and its position are always
    // committed together; the progress shown is that of committed files.
    FileCommitter committer(db);
    const bool without_wal = direct && direct->active();
    bool first_group = true;
    const auto group_time = [&] { return without_wal && !first_group ? DIRECT_GROUP_TIME : CATCH_UP_GROUP_TIME; };
    const auto group_file_limit = [&] {
      return without_wal && !first_group ? DIRECT_GROUP_FILES : CATCH_UP_GROUP_FILES;
    };
    std::optional<WriteTransaction> tx;
    auto group_start = std::chrono::steady_clock::now();
    std::size_t group_files = 0;
    CatchUpProgress pending = p;
    auto commit_group = [&] {
      if (!tx) return;
      check_nothing_stepped(db);
      tx->commit();
      tx.reset();
      first_group = false;
      p = pending;
      publish(p);
      if (on_progress) on_progress(p);
    };
    // About one Claude Code call per 9 KB of log.
    if (p.files_total > 0) committer.begin_bulk(static_cast<std::size_t>(p.bytes_total / 9000));
    const unsigned cores = std::max(2u, usable_cores());
    std::size_t begin = 0;
    for (; begin < list.size() && !stop.stop_requested(); begin += CATCH_UP_ROUND_FILES) {
      const std::vector<ingest::WatchTarget> targets =
          list.targets(begin, std::min(list.size(), begin + CATCH_UP_ROUND_FILES), true);
      std::int64_t unchanged = 0;
      const std::vector<Candidate> candidates = changed_targets(db, targets, unchanged);
      if (candidates.empty()) continue;
      // Files by size, largest first: half the parsers take them from the
      // largest down, so that the long parses start early, and the others
      // from the smallest up, so that the writer has pieces at once (a
      // Claude Code log gives its first events only after a first pass over
      // all of it); they meet in the middle.
      std::vector<std::int64_t> remaining(candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) remaining[i] = bytes_to_read(candidates[i]);
      std::vector<std::size_t> order(candidates.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return remaining[a] > remaining[b]; });
      // One parser per core, never more than the files: the writer waits for
      // parsed files much of the time, and on two cores two parsers beside it
      // measured 20% faster than one.
      const std::size_t parsers = std::min<std::size_t>(cores, candidates.size());
      // Pieces of about 2.5 MB; six waiting bound the memory they take
      // whatever the size of the tree.
      PieceExchange<Piece> exchange(order.size(), 6);
      std::mutex order_mutex;
      std::size_t front = 0, back = order.size();  // the files not handed out yet
      const auto take = [&](bool largest) -> std::optional<std::size_t> {
        std::lock_guard lock(order_mutex);
        if (front == back) return std::nullopt;
        return largest ? front++ : --back;
      };
      std::vector<FileState> states(candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) states[i] = candidates[i].state;
      std::exception_ptr round_error;
      {
        // A stop ends the exchange at once; the parsers finish their file.
        std::stop_callback on_stop(stop, [&] { exchange.close(); });
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < parsers; ++w) {
          pool.emplace_back([&, largest = w % 2 == 0] {
            // The one writer is what the import waits on: when the cores
            // are busy it goes first.
            lower_this_thread_priority(PARSER_NICE);
            name_this_thread("abacor-parse");
            for (auto taken = take(largest); taken && !stop.stop_requested(); taken = take(largest)) {
              const std::size_t k = *taken;
              bool open = true;
              Piece last{{}, true, nullptr};
              try {
                const ingest::PieceSink pieces = [&](FileRead&& piece) {
                  find_rule_masks(piece);
                  if (open && !exchange.push(k, {std::move(piece), false, nullptr})) open = false;
                };
                last.read = read_candidate(candidates[order[k]], states[order[k]], &pieces);
                find_rule_masks(last.read);
              } catch (...) {
                // The file is noted by the writer; the others are read.
                last.read = {};
                last.failure = std::current_exception();
              }
              if (!open || !exchange.push(k, std::move(last))) break;
            }
          });
        }
        try {
          for (;;) {
            const bool due = tx && (group_files >= group_file_limit() ||
                                    std::chrono::steady_clock::now() - group_start >= group_time());
            if (due && !exchange.any_begun()) {
              commit_group();
              continue;
            }
            std::size_t k = 0;
            auto piece = exchange.pop(k, due);
            if (!piece) break;
            const std::size_t index = order[k];
            const Candidate& c = candidates[index];
            if (!tx) {
              tx.emplace(db);
              group_start = std::chrono::steady_clock::now();
              group_files = 0;
            }
            if (piece->failure) {
              // Pieces stored before a late failure stay with the group; the
              // file keeps its old position and is read again, and its calls'
              // keys keep that read from storing them twice.
              try {
                std::rethrow_exception(piece->failure);
              } catch (const std::exception& e) {
                committer.fail(*c.target, states[index], e);
              }
              ++pending.files_unreadable;
            } else {
              pending.events_imported += committer.store(piece->read);
              if (!piece->last) continue;
              committer.finish(*c.target, piece->read, states[index], reads_from_start(c, states[index]));
            }
            ++pending.files_done;
            pending.bytes_done += remaining[index];
            ++group_files;
          }
          // Stopped inside a file: its part is rolled back with its group;
          // otherwise the round's files are committed before its targets go.
          if (!exchange.any_begun()) commit_group();
        } catch (...) {
          round_error = std::current_exception();
        }
        exchange.close();
      }  // the parsers join here
      if (round_error) std::rethrow_exception(round_error);
      if (tx) break;  // stopped inside a file
    }
    completed = begin >= list.size() && !stop.stop_requested();
    tx.reset();
    committer.end_bulk();
  } catch (...) {
    write_error = std::current_exception();
  }
  checkpointer.reset();  // the writer checkpoints itself again
  if (p.events_imported > 0) regenerate_summary_full(&db);
  if (direct && direct->active()) {
    direct.reset();  // back to WAL mode, with nothing to checkpoint
  } else {
    db.exec("PRAGMA wal_checkpoint(PASSIVE)");
  }
  clear_watch_cache();
  ingest::clear_coverage_cache();  // 数据源 shows what was stored and noted at once
  if (write_error) std::rethrow_exception(write_error);
  // A catch-up stopped by the service's shut-down resumes at the next start.
  p.state = completed ? "done" : "idle";
  p.finished_at = utc_now_z();
  return p;
}

}  // namespace

Json CatchUpProgress::to_json() const {
  return Json{{"state", state},
              {"files_total", files_total},
              {"files_done", files_done},
              {"bytes_total", bytes_total},
              {"bytes_done", bytes_done},
              {"events_imported", events_imported},
              {"started_at", json_or_null(started_at)},
              {"finished_at", json_or_null(finished_at)},
              {"error", json_or_null(error)},
              {"files_unreadable", files_unreadable}};
}

CatchUpProgress run_catch_up(std::stop_token stop,
                             const std::function<void(const CatchUpProgress&)>& on_progress,
                             const ImportWait& on_wait) {
  try {
    const auto lock = ScanLock::take(stop, on_wait);
    if (!lock) {
      // Stopped while another process imported: the next start tries again.
      CatchUpProgress p;
      publish(p);
      return p;
    }
    CatchUpProgress p = catch_up_locked(stop, on_progress);
    publish(p);
    return p;
  } catch (const std::exception& e) {
    CatchUpProgress p = catch_up_progress();
    p.state = "error";
    p.error = store_error_text(e);
    p.finished_at = utc_now_z();
    publish(p);
    throw;
  }
}

CatchUpProgress catch_up_progress() {
  CatchUpState& s = catch_up_state();
  std::lock_guard lock(s.mutex);
  return s.progress;
}

std::string start_catch_up() {
  CatchUpState& s = catch_up_state();
  std::lock_guard lock(s.mutex);
  if (s.progress.state == "running") return "already_running";
  if (s.thread) s.thread.reset();  // the last one ended: join it
  s.progress = CatchUpProgress{};
  s.progress.state = "running";
  s.progress.started_at = utc_now_z();
  s.thread = std::make_unique<std::jthread>([](std::stop_token stop) {
    try {
      run_catch_up(stop);
    } catch (const std::exception& e) {
      log::get("abacor.agent")->error("Catch-up import failed: {}", e.what());
    }
  });
  return "started";
}

void stop_catch_up() {
  std::unique_ptr<std::jthread> thread;
  {
    CatchUpState& s = catch_up_state();
    std::lock_guard lock(s.mutex);
    thread = std::move(s.thread);
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
}

}  // namespace abacor::agent
