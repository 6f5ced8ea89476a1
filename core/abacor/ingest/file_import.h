#pragma once
// Importing one usage file: parse, write, rebuild the daily summary.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/store/connection.h"

namespace abacor::ingest {

// A file parser: hands the sink its events, throwing before the first one
// when the file cannot be parsed.
using FileParser = void (*)(const std::filesystem::path&, const EventSink&);

struct ImportResult {
  std::int64_t events_imported = 0;  // rows written
  // Over every parsed event: written, skipped by the writer, or a call
  // already stored.
  std::int64_t total_input = 0;
  std::int64_t total_output = 0;
  // Imports through call keys (import_claude_file): the file's calls found
  // already stored (by a scan or an earlier import), which write no row, and
  // how many of those a better copy replaced in place. Every call of such a
  // file is either written (events_imported) or known.
  std::int64_t calls_known = 0;
  std::int64_t calls_replaced = 0;
  bool operator==(const ImportResult&) const = default;
};

// Parses `path` with `parser`, writes the events in chunks of 500 as they
// come (so memory stays bounded whatever the file's size), then rebuilds the
// whole daily summary, all in one write transaction: the file is stored
// whole or not at all. The transaction begins with the first events, so a
// file still arriving (see growing_file.h) holds no write lock during a
// reader's first pass. Any failure (parsing, writing) reaches the caller and
// leaves the store as it was; so does a process that ends half-way.
ImportResult import_file(const std::filesystem::path& path, FileParser parser);

// Where an import of Claude Code entries puts them: the store of call keys
// that counts each call once across files lives above this folder, so the
// caller supplies it. Made on the import's connection inside its write
// transaction when the first entries are there, then handed each chunk of
// entries (one per call within the file, in file order) inside that
// transaction; dropped before the transaction ends. It may throw to refuse
// the file; nothing is stored then.
class CallStore {
 public:
  struct Stored {
    std::int64_t written = 0;   // rows written through the writer
    std::int64_t known = 0;     // calls stored before: no row written
    std::int64_t replaced = 0;  // of the known, replaced in place
  };
  virtual ~CallStore() = default;
  virtual Stored store(EventWriter& writer, std::vector<ClaudeEntry>& entries) = 0;
};
using CallStoreFactory = std::function<std::unique_ptr<CallStore>(Db&)>;

// import_file for a Claude Code log (read_claude_entries over the whole
// file), its entries stored through the call store `make_store` makes.
ImportResult import_claude_file(const std::filesystem::path& path,
                                const CallStoreFactory& make_store);

// The number of the first line of the JSON Lines file `path` whose object
// has a `message` object holding a `usage` object: a Claude Code transcript
// entry, which no Cursor usage log carries. Nothing when no line has one;
// lines that are not JSON objects are passed over. Reads every line; throws
// FileNotFoundError, or ParseError when any line is not UTF-8.
std::optional<std::uint64_t> first_claude_transcript_line(const std::filesystem::path& path);

// The folder of upload files while they are received and imported: "uploads"
// in the data folder. Nothing else lives there.
std::filesystem::path upload_dir();

// Removes what an earlier process left in upload_dir() (a service that ended
// during an upload). Run at start-up, before requests are served; errors are
// logged, never thrown.
void clear_upload_dir();

}  // namespace abacor::ingest
