#pragma once
// What the scanner could not read, kept per file in `ingest_skips` for
// 数据源: lines passed over (per reason, see read_report.h) and files that
// could not be read at all, with the reason in Chinese. A file that failed
// is tried again at every scan (after the files that did not fail) until
// it reads; its mark then goes.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>

#include "abacor/ingest/read_report.h"
#include "abacor/ingest/readers.h"
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

inline constexpr std::string_view UNREADABLE_FILE = "unreadable";

// The state of a file when it last failed to read.
struct FailedState {
  double mtime = 0;
  std::int64_t size = 0;
};

// Records the lines a read of `path` passed over, on the caller's
// transaction. `from_start`: the read began at the file's first line, so
// the file's earlier line notes are replaced; otherwise added to.
void record_skipped_lines(Db& db, const std::string& path, ReaderKind kind, const ReadReport& report,
                          bool from_start);

// Marks `path` as unreadable at the state given, with `reason` (Chinese).
void record_unreadable_file(Db& db, const std::string& path, ReaderKind kind, const std::string& reason,
                            const FailedState& state);
// Removes the unreadable mark of `path` (it was read).
void clear_unreadable_file(Db& db, const std::string& path);
// Every file marked unreadable, by path.
std::unordered_map<std::string, FailedState> unreadable_files(Db& db);

// Why a file could not be read, in Chinese: a damaged database, a file
// gone or without permission, a file too large for memory, a parse error's
// own text, else the error text after "无法读取：".
std::string unreadable_reason(const std::exception& e);

// Per source: {files_skipped, lines_skipped, items: [{path, kind,
// kind_label (the reader's label), reason, reason_text, lines, first_line,
// detail, updated_at}]}, sources without notes absent. Reads only.
Json skipped_summary(Db& db);

// What 数据源 shows under 读取问题: `total_files`, `total_lines` and
// `sources`, a list of {source, label, files_skipped, lines_skipped, items}
// in the order of the platform table. Reads on a connection of its own.
Json skipped_report();

}  // namespace abacor::ingest
