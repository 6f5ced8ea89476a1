/*
 * Keeps the table ingest_skips, which holds what could not be read, with one row per path and
 * reason. Line reasons add up over successive reads, while the reason 'unreadable' stands for a
 * whole file and remembers its time and size at the failure. The recording functions write through
 * the caller's connection; the summary groups the rows by source as JSON, and the report puts
 * those groups in platform order with totals.
 */
#include "abacor/ingest/skipped_files.h"

#include <new>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/coverage.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/parse_common.h"

namespace abacor::ingest {

void record_skipped_lines(Db& db, const std::string& path, ReaderKind kind, const ReadReport& report,
                          bool from_start) {
  const ReaderSpec& reader = reader_spec(kind);
  // A read from the start meets the old lines again, so their rows go first; otherwise 3 bad lines
  // would count as 6 after a second full read. The whole-file row is left to
  // clear_unreadable_file.
  if (from_start) {
    SQLite::Statement clear(db, "DELETE FROM ingest_skips WHERE path = ? AND reason <> 'unreadable'");
    clear.bind(1, path);
    clear.exec();
  }
  // Must come after the delete: a file whose lines are all readable now has an empty report and
  // still has to lose its old rows.
  if (report.empty()) return;
  // On a conflict just the count and time change, so first line and detail stay those of the
  // earliest read: 2 stored and 3 new lines give 5.
  SQLite::Statement add(db,
                        "INSERT INTO ingest_skips (path, source, kind, reason, lines, first_line, detail) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path, reason) DO UPDATE SET "
                        "lines = lines + excluded.lines, updated_at = datetime('now')");
  for (const ReadReport::Entry& e : report.entries()) {
    // SQLite refuses new bindings on a statement that has run until it is reset.
    add.reset();
    add.bind(1, path);
    add.bind(2, std::string(reader.source));
    add.bind(3, std::string(reader.name));
    add.bind(4, std::string(skip_reason_name(e.reason)));
    add.bind(5, e.lines);
    add.bind(6, static_cast<std::int64_t>(e.first_line));
    add.bind(7, e.detail);
    add.exec();
  }
}

// A repeated failure replaces reason text, time and size instead of adding up, so a path has at
// most one such row. Line columns are not set here.
void record_unreadable_file(Db& db, const std::string& path, ReaderKind kind, const std::string& reason,
                            const FailedState& state) {
  const ReaderSpec& reader = reader_spec(kind);
  SQLite::Statement q(db,
                      "INSERT INTO ingest_skips (path, source, kind, reason, detail, file_mtime, file_size) "
                      "VALUES (?, ?, ?, 'unreadable', ?, ?, ?) ON CONFLICT(path, reason) DO UPDATE SET "
                      "detail = excluded.detail, file_mtime = excluded.file_mtime, "
                      "file_size = excluded.file_size, updated_at = datetime('now')");
  q.bind(1, path);
  q.bind(2, std::string(reader.source));
  q.bind(3, std::string(reader.name));
  q.bind(4, reason);
  q.bind(5, state.mtime);
  q.bind(6, state.size);
  q.exec();
}

// Touches the whole-file row alone; when there is none, nothing happens.
void clear_unreadable_file(Db& db, const std::string& path) {
  SQLite::Statement q(db, "DELETE FROM ingest_skips WHERE path = ? AND reason = 'unreadable'");
  q.bind(1, path);
  q.exec();
}

// Gives the state at which each file failed, so a caller can compare it with the file's present
// time and size. Path and reason are unique together, so no path comes twice.
std::unordered_map<std::string, FailedState> unreadable_files(Db& db) {
  std::unordered_map<std::string, FailedState> out;
  SQLite::Statement q(db, "SELECT path, file_mtime, file_size FROM ingest_skips WHERE reason = 'unreadable'");
  while (q.executeStep()) {
    out.emplace(q.getColumn(0).getString(), FailedState{q.getColumn(1).getDouble(), q.getColumn(2).getInt64()});
  }
  return out;
}

// dynamic_cast also matches derived types, so a new exception derived from one of these has to be
// tested before its base. A ParseError passes unchanged, as its message is already worded for the
// user.
std::string unreadable_reason(const std::exception& e) {
  if (dynamic_cast<const CursorStateError*>(&e)) {
    return std::string("Cursor 状态库无法打开（文件损坏或不是 SQLite 数据库）：") + e.what();
  }
  if (dynamic_cast<const FileNotFoundError*>(&e)) return "文件已删除或无权限读取";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "文件过大，内存不足以读取";
  if (dynamic_cast<const ParseError*>(&e)) return e.what();
  return std::string("无法读取：") + e.what();
}

Json skipped_summary(Db& db) {
  Json out = Json::object();
  // The comparison in ORDER BY yields 1 or 0, so DESC puts a source's whole-file failures before
  // its line rows.
  SQLite::Statement q(db,
                      "SELECT source, path, reason, lines, first_line, detail, updated_at, kind FROM ingest_skips "
                      "ORDER BY source, reason = 'unreadable' DESC, path, reason");
  while (q.executeStep()) {
    const std::string source = q.getColumn(0).getString();
    const std::string reason = q.getColumn(2).getString();
    // operator[] inserts null for a source not met before, which the next line takes as the sign
    // to set up its counters.
    Json& entry = out[source];
    if (entry.is_null()) entry = Json{{"files_skipped", 0}, {"lines_skipped", 0}, {"items", Json::array()}};
    // 'unreadable' is no SkipReason name, so it finds nothing here and gets the whole-file text.
    const auto line_reason = skip_reason_from_name(reason);
    const std::string reason_text = line_reason ? std::string(skip_reason_text(*line_reason)) : "整个文件无法读取";
    const std::int64_t lines = q.getColumn(3).getInt64();
    // One unreadable file plus rows of 3 and 4 lines give files_skipped 1 and lines_skipped 7.
    if (reason == UNREADABLE_FILE) {
      entry["files_skipped"] = entry["files_skipped"].get<std::int64_t>() + 1;
    } else {
      entry["lines_skipped"] = entry["lines_skipped"].get<std::int64_t>() + lines;
    }
    const std::string kind = q.getColumn(7).getString();
    // A stored kind that the table does not know gets an empty label instead of failing the
    // summary.
    const auto reader = reader_kind(kind);
    entry["items"].push_back(Json{{"path", q.getColumn(1).getString()},
                                  {"kind", kind},
                                  {"kind_label", reader ? std::string(reader_spec(*reader).label) : std::string()},
                                  {"reason", reason},
                                  {"reason_text", reason_text},
                                  {"lines", lines},
                                  {"first_line", q.getColumn(4).getInt64()},
                                  {"detail", q.getColumn(5).getString()},
                                  {"updated_at", q.getColumn(6).getString()}});
  }
  return out;
}

Json skipped_report() {
  Db db = get_db();
  Json summary = skipped_summary(db);
  Json sources = Json::array();
  std::int64_t files = 0, lines = 0;
  // Moves one source from the summary to the list and adds it to the totals. Erasing it marks it
  // as done, so what remains after the platform loop is exactly the sources without a platform
  // entry.
  auto add = [&](const std::string& source, std::string_view label) {
    auto it = summary.find(source);
    if (it == summary.end()) return;
    Json entry{{"source", source}, {"label", std::string(label)}};
    for (const auto& [key, value] : it->items()) entry[key] = value;
    files += entry.value("files_skipped", std::int64_t{0});
    lines += entry.value("lines_skipped", std::int64_t{0});
    sources.push_back(std::move(entry));
    summary.erase(it);
  };
  for (const PlatformSpec& spec : PLATFORM_SPECS) add(std::string(spec.source), spec.label);
  // The names are copied first, because `add` erases from `summary` and would break a loop running
  // over it. These sources serve as their own label.
  std::vector<std::string> rest;
  for (const auto& [source, value] : summary.items()) rest.push_back(source);
  for (const std::string& source : rest) add(source, source);
  return Json{{"total_files", files}, {"total_lines", lines}, {"sources", std::move(sources)}};
}

}  // namespace abacor::ingest
