#include "abacor/ingest/file_import.h"

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "abacor/ingest/json_lines.h"
#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/store/deferred_checkpoint.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/store/summaries.h"
#include "abacor/util/bounded_queue.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Thrown into the parser when the writer gave up, to end its reading.
struct WriterGaveUp {};

UsageEvent& event_of(UsageEvent& e) { return e; }
UsageEvent& event_of(ClaudeEntry& e) { return e.event; }

template <typename Item>
using ItemSink = std::function<void(Item&&)>;
// Stores one chunk inside the import's transaction, counting into the result.
template <typename Item>
using ChunkStore = std::function<void(EventWriter&, std::vector<Item>&, ImportResult&)>;

// The import behind import_file and import_claude_file: `parse` hands over
// the file's items (events or Claude Code entries) on a thread of its own;
// the chunk store `begin_store` makes when the first chunk is there (inside
// the transaction) stores them.
template <typename Item>
ImportResult run_import(const std::function<void(const ItemSink<Item>&)>& parse,
                        const std::function<ChunkStore<Item>(Db&)>& begin_store) {
  ImportResult result;
  Db db = get_bulk_db();
  const bool deferred = defer_checkpoints(db);
  // The whole import is one write transaction: other writers wait for it,
  // readers see all of it or none, and a failure (or the process ending)
  // at any point leaves nothing of the file behind. It begins with the
  // first items, so that a file still arriving (read as it grows) does not
  // hold the store's write lock while it arrives.
  std::optional<WriteTransaction> tx;
  std::optional<EventWriter> writer;
  ChunkStore<Item> store;  // its statements end before `db` closes
  auto begin = [&] {
    if (tx) return;
    tx.emplace(db);
    writer.emplace(db, true);
  };
  // The file is parsed on a thread of its own while this one writes, chunk
  // by chunk; the parser also reads each event's raw_json for the output
  // rules, work the writer then skips.
  // At most four chunks wait, so memory holds a few whatever the file's size.
  BoundedQueue<std::vector<Item>> queue(4, 1);
  std::exception_ptr parse_error;
  std::thread reader([&] {
    try {
      std::vector<Item> chunk;
      chunk.reserve(INSERT_CHUNK_SIZE);
      auto hand_over = [&] {
        if (!queue.push(std::move(chunk))) throw WriterGaveUp{};
        chunk = {};
        chunk.reserve(INSERT_CHUNK_SIZE);
      };
      parse([&](Item&& item) {
        UsageEvent& e = event_of(item);
        if (e.raw_json) e.rule_text_mask = output_rule_text_mask(*e.raw_json);
        chunk.push_back(std::move(item));
        if (chunk.size() == INSERT_CHUNK_SIZE) hand_over();
      });
      if (!chunk.empty()) hand_over();
    } catch (const WriterGaveUp&) {
    } catch (...) {
      parse_error = std::current_exception();
    }
    queue.producer_done();
  });
  try {
    while (auto chunk = queue.pop()) {
      for (Item& item : *chunk) {
        const UsageEvent& e = event_of(item);
        result.total_input = saturating_add(result.total_input, e.input_tokens);
        result.total_output = saturating_add(result.total_output, e.output_tokens);
      }
      begin();
      if (!store) store = begin_store(db);
      store(*writer, *chunk, result);
    }
  } catch (...) {
    queue.close();
    reader.join();
    throw;
  }
  reader.join();
  if (parse_error) std::rethrow_exception(parse_error);
  begin();
  store = nullptr;
  regenerate_summary_full(&db);
  tx->commit();
  if (deferred) request_checkpoint();
  return result;
}

}  // namespace

ImportResult import_file(const std::filesystem::path& path, FileParser parser) {
  const auto parse = [&](const ItemSink<UsageEvent>& sink) { parser(path, sink); };
  const ChunkStore<UsageEvent> write = [](EventWriter& writer, std::vector<UsageEvent>& chunk,
                                          ImportResult& result) {
    result.events_imported += writer.write(chunk);
  };
  return run_import<UsageEvent>(parse, [&](Db&) { return write; });
}

ImportResult import_claude_file(const std::filesystem::path& path,
                                const CallStoreFactory& make_store) {
  const auto parse = [&](const ItemSink<ClaudeEntry>& sink) {
    read_claude_entries(path, ClaudeReadOptions{}, sink);
  };
  return run_import<ClaudeEntry>(parse, [&](Db& db) -> ChunkStore<ClaudeEntry> {
    std::shared_ptr<CallStore> calls = make_store(db);
    return [calls](EventWriter& writer, std::vector<ClaudeEntry>& chunk, ImportResult& result) {
      const CallStore::Stored stored = calls->store(writer, chunk);
      result.events_imported += stored.written;
      result.calls_known += stored.known;
      result.calls_replaced += stored.replaced;
    };
  });
}

std::optional<std::uint64_t> first_claude_transcript_line(const std::filesystem::path& path) {
  simdjson::dom::parser parser;
  // A line nesting deeper than MAX_JSON_DEPTH fails to parse and is passed over.
  if (parser.allocate(1 << 16, MAX_JSON_DEPTH) != simdjson::SUCCESS) throw std::bad_alloc();
  // Every line is read, so that a file which is no UTF-8 text fails as
  // unreadable whatever its lines hold.
  LineReader lines(path);
  JsonLine line;
  std::optional<std::uint64_t> found;
  while (lines.next(line)) {
    if (found || !may_carry_usage(line.text)) continue;
    JsonElement doc;
    if (parser.parse(line.text.data(), line.text.size(), false).get(doc) != simdjson::SUCCESS ||
        !doc.is_object()) {
      continue;
    }
    const auto message = object_field(JsonObject(doc), "message");
    if (message && object_field(*message, "usage")) found = line.number;
  }
  return found;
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
