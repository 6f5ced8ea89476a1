#pragma once
// The Cursor editor's state databases ("state.vscdb", SQLite) to usage
// events of source "cursor". Two record families of the key-value table
// `cursorDiskKV` are read: bubbles ("bubbleId:<composer>:<bubble>", one chat
// message with token counts, all 0 in current editor versions) and
// composers ("composerData:<id>", one conversation with its context size).
//
// Databases are opened read-only through an SQLite "mode=ro" URI, never
// "immutable" (the editor may be writing). A file the engine cannot read
// (damaged, not a database, or whose cursorDiskKV has generated columns,
// which no editor writes and whose values are computed, of any size, as
// they are read) raises CursorStateError naming the file. Values and keys
// are bounded (MAX_CURSOR_VALUE_BYTES) before they are read. The
// readers return events, and the repairs of stored events they ask for, as
// data; only the ingest_* and the two repair functions below write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "abacor/ingest/event_repairs.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/read_report.h"
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

inline constexpr std::size_t MAX_EVENTS_PER_SCAN = 2500;
// The largest value and key of cursorDiskKV that are read: the SQL asks for
// a value's length before its text, and larger ones are passed over (a
// 150 MB value took the JSON functions to 2 GB).
inline constexpr std::int64_t MAX_CURSOR_VALUE_BYTES = 16 * 1024 * 1024;
inline constexpr std::int64_t MAX_CURSOR_KEY_BYTES = 4096;

using KnownSessions = std::unordered_set<std::string>;

// "Cursor state database {path}: {engine message}".
struct CursorStateError : std::runtime_error {
  CursorStateError(const std::filesystem::path& path, const std::string& what)
      : std::runtime_error("Cursor state database " + path.string() + ": " + what) {}
};

// Another tool's SQLite database opened read-only through a "mode=ro" URI
// (the characters that end a URI path escaped), never "immutable": the tool
// may be writing while we read. Throws SQLite::Exception.
SQLite::Database open_readonly_database(const std::filesystem::path& path);

// {roaming}/Cursor/User/globalStorage/state.vscdb when it is a file, then
// the state.vscdb of every workspaceStorage entry (ascending entry name).
// The global database comes first: the scanner relies on it.
std::vector<std::filesystem::path> cursor_vscdb_paths();

// Model rule of composers: trimmed of blanks and double quotes; empty,
// "default" or "auto" (any case) is "cursor-auto".
std::string cursor_model_name(const std::string& raw);

// Workspace label from a workspace URI: percent-decoded, without a leading
// "file:///" (else "file://"), at most 200 characters; nothing when empty.
std::optional<std::string> workspace_label(const std::string& uri);

// Context breakdown from the JSON of `promptTokenBreakdown.categories`:
// category id to summed tokens. Anything unreadable gives an empty map.
std::map<std::string, std::int64_t> categories_from_json(const Json& value);

// Bubbles with tokens, newest first, leaving out keys in `known`; at most
// `limit` events (the cap counts new bubbles only, so repeated ingests of a
// large database reach the older ones too). Nothing for a missing file or
// a database without `cursorDiskKV`; values that are not valid JSON are
// left out and token counts that are not numbers count 0.
std::vector<UsageEvent> parse_cursor_vscdb(const std::filesystem::path& path,
                                           const KnownSessions& known = {},
                                           std::size_t limit = MAX_EVENTS_PER_SCAN);

// One "composer_context" event per composer with a positive context size,
// not run by a sub-agent and not in `known` (by "composer:<id>", the bare id
// or the raw key), in table order.
std::vector<UsageEvent> parse_cursor_composers(const std::filesystem::path& path,
                                               const KnownSessions& known = {});

// session_id of every stored cursor event, plus its project and
// "composer:" + project, so that a composer whose bubbles are stored counts
// as known. Reads on `conn` when given, else on a connection of its own.
KnownSessions load_existing_cursor_session_ids(Db* conn = nullptr);

// The stored composer snapshots whose raw_json has no "categories" member,
// each with the raw_json the file now gives for the same session (nothing
// for a missing file). Reads only.
std::vector<RawJsonRepair> composer_category_repairs(const std::filesystem::path& path,
                                                     Db* conn = nullptr);

// A read of a state database: the new events and the repairs of stored
// events it asks for (default models, category backfill), which the caller
// applies in the transaction that stores the events. Reads only.
struct CursorIngest {
  std::vector<UsageEvent> events;
  EventRepairs repairs;
  ReadReport report;  // bubbles and composers passed over as too large
};

// The bubble and composer records of `path` larger than
// MAX_CURSOR_VALUE_BYTES (or with a key larger than MAX_CURSOR_KEY_BYTES),
// one too_large entry each, read without their values.
ReadReport oversize_cursor_values(const std::filesystem::path& path);

// The scanner's light path: new composers (known set loaded first).
CursorIngest read_cursor_composers_light(const std::filesystem::path& path, Db* conn = nullptr);
// The resync's full path: new bubbles (at most MAX_EVENTS_PER_SCAN) then new
// composers (known set loaded once, before either read).
CursorIngest read_cursor_vscdb_file(const std::filesystem::path& path, Db* conn = nullptr);

// The same repairs applied at once, each in a write transaction of its own;
// they return the number of events changed.
std::int64_t normalize_cursor_default_models();
std::int64_t backfill_composer_categories(const std::filesystem::path& path);
// The two reads above with their repairs applied at once; the events.
std::vector<UsageEvent> ingest_cursor_composers_light(const std::filesystem::path& path);
std::vector<UsageEvent> ingest_cursor_vscdb_file(const std::filesystem::path& path);

// Number of bubbles that carry tokens, without a limit. Cached per resolved
// path while the file's modification time and size stay the same.
// Thread-safe.
std::int64_t count_cursor_vscdb_events(const std::filesystem::path& path);

// {files: [{path, bubble_events, size_bytes}], total_bubbles, file_count};
// a file that cannot be read counts 0 and has `error`.
Json summarize_cursor_vscdb();

}  // namespace abacor::ingest
