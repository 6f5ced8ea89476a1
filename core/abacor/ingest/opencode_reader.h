#pragma once
// OpenCode-schema SQLite databases to usage events: OpenCode
// (`opencode.db`, and `opencode-<channel>.db` from 1.2 on), Kilo CLI / new
// Kilo Code (`kilo.db`) and MiMo Code (`mimocode.db`). Opened read-only as
// Cursor's databases are (open_readonly_database). Each assistant row of
// `message` holds JSON in `data`:
//   {"id","sessionID","role":"assistant","modelID","providerID","cost",
//    "tokens":{"input","output","reasoning","cache":{"read","write"}},
//    "time":{"created","completed"}}   (times in ms)
// `input` excludes the cache reads and writes (Anthropic semantics), which
// become the event's cache tokens; `reasoning` is billed as output and is
// not part of `output`, so the event's output is their sum.
//
// A forked session copies its parent's messages under new ids, and a
// message's tokens grow while it streams; a call is therefore keyed by what
// neither changes, "<source>:<time.created>:<providerID>/<modelID>" (the
// message id when it has no creation time), and the scanner's call store
// keeps its best copy. A read from a stored position (the largest
// `time_updated` read so far) asks only for rows updated since.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/read_report.h"
#include "abacor/paths.h"

namespace abacor::ingest {

// The largest `data` value read; larger rows are passed over (too_large).
inline constexpr std::int64_t MAX_OPENCODE_DATA_BYTES = 4 * 1024 * 1024;

// The data folders of a tool named `name` ("opencode", "kilo", "mimocode"):
// XDG_DATA_HOME/<name> when XDG_DATA_HOME is absolute, ~/.local/share/<name>
// (the place on Windows too), and the roaming folder's <name> (Kilo on
// Windows); OpenCode's $OPENCODE_DATA_DIR comes first. Only folders that
// exist, each once.
std::vector<std::filesystem::path> opencode_data_dirs(std::string_view name);

// opencode.db and opencode-<channel>.db of OpenCode's folders; kilo.db;
// mimocode.db. Only files that exist, sorted within each folder.
std::vector<std::filesystem::path> opencode_db_files();
std::vector<std::filesystem::path> kilo_db_files();
std::vector<std::filesystem::path> mimocode_db_files();

struct OpenCodeRead {
  std::vector<ClaudeEntry> calls;  // one per assistant message with tokens
  std::int64_t position = 0;       // the largest time_updated read, at least `after` and 1
  ReadReport report;               // rows passed over (too_large, not_json, bad_number)
};

// The calls of `path` among the rows updated at or after `after` (0: all).
// A database without a `message` table gives none. Throws OpenCodeDbError
// for a file SQLite cannot read or whose `message` table has generated
// columns.
OpenCodeRead read_opencode_db(const std::filesystem::path& path, std::string_view source, std::int64_t after = 0);

struct OpenCodeDbError : std::runtime_error {
  OpenCodeDbError(const std::filesystem::path& path, const std::string& what)
      : std::runtime_error("OpenCode 格式数据库无法打开（文件损坏或不是 SQLite 数据库）" + path_to_utf8(path) + "：" + what) {}
};

}  // namespace abacor::ingest
