/*
 * Finds the SQLite databases of tools that share one message schema and turns their assistant rows
 * into usage events. Folder discovery feeds file discovery; read_opencode_db then takes one path
 * and a start position, and hands back the calls, a report of rows passed over and the position to
 * start from next time. Inside it, rows pass tests that run from cheap to costly, and one that
 * survives becomes an event with a call key. The call index decides whether that event is added,
 * replaces an earlier copy or is dropped.
 */
#include "abacor/ingest/opencode_reader.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/json_lines.h"
#include "abacor/paths.h"
#include "abacor/store/connection.h"
#include "abacor/util/text.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// A generated column is computed whenever it is read, of any size.
bool has_generated_columns(SQLite::Database& db, const char* table) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_xinfo(?) WHERE hidden IN (2, 3)");
  q.bind(1, table);
  return q.executeStep();
}

// With `channels`, "opencode-beta.db" matches, but "opencode.db-wal" does not, because the ending
// is tested too. Folders keep the order opencode_data_dirs gives them; sorting applies inside each
// one.
std::vector<fs::path> db_files(std::string_view name, bool channels) {
  std::vector<fs::path> out;
  for (const fs::path& dir : opencode_data_dirs(name)) {
    std::vector<fs::path> found;
    std::error_code ec;
    // A folder that is missing or cannot be listed sets `ec` and ends the loop without throwing;
    // files already found in it are kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = path_to_utf8(it->path().filename());
      const std::string stem = std::string(name);
      const bool named = file == stem + ".db" || (channels && file.starts_with(stem + "-") && file.ends_with(".db"));
      // Kept apart from `ec`, so that one entry whose type cannot be read does not end the walk of
      // its folder.
      std::error_code type_ec;
      if (named && it->is_regular_file(type_ec)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = truthy_member(obj, key);
  return v ? json_value_text(*v) : std::string();
}

// A token count as the file has it: absent or null is 0; anything but a
// whole number in range makes the row unreadable.
std::optional<std::int64_t> count_at(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Written as a negation so that NaN fails too. The upper bound keeps the cast defined and the
  // later sums of five counts far from overflow.
  if (!(v >= 0) || v > static_cast<double>(MAX_TOKEN_COUNT)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

struct Tokens {
  std::int64_t input = 0, output = 0, reasoning = 0, read = 0, write = 0;
};

// One bad count rejects the whole set, so a row is never counted in part. A `cache` that is
// missing or not an object means zero reads and writes.
std::optional<Tokens> tokens_of(const Json& tokens) {
  Tokens t;
  const Json empty = Json::object();
  const auto cache_it = tokens.find("cache");
  const Json& cache = cache_it != tokens.end() && cache_it->is_object() ? *cache_it : empty;
  const auto in = count_at(tokens, "input"), out = count_at(tokens, "output"), reasoning = count_at(tokens, "reasoning"),
             read = count_at(cache, "read"), write = count_at(cache, "write");
  if (!in || !out || !reasoning || !read || !write) return std::nullopt;
  return Tokens{*in, *out, *reasoning, *read, *write};
}

}  // namespace

std::vector<fs::path> opencode_data_dirs(std::string_view name) {
  std::vector<fs::path> dirs;
  if (name == "opencode") {
    if (const std::string env = process_env("OPENCODE_DATA_DIR"); !env.empty()) {
      dirs.push_back(fs::absolute(path_from_utf8(env)));
    }
  }
  const fs::path xdg = path_from_utf8(process_env("XDG_DATA_HOME"));
  // A relative XDG_DATA_HOME is ignored, since it would depend on the folder the program was
  // started in.
  if (!xdg.empty() && xdg.is_absolute()) dirs.push_back(xdg / name);
  const UserFolders folders = user_folders();
  dirs.push_back(folders.home / ".local" / "share" / name);
  dirs.push_back(folders.roaming / name);
  // Several routes can lead to one folder, for instance when XDG_DATA_HOME is ~/.local/share
  // itself; left in twice, its databases would be read twice.
  return without_equivalents(std::move(dirs));
}

std::vector<fs::path> opencode_db_files() { return db_files("opencode", true); }
std::vector<fs::path> kilo_db_files() { return db_files("kilo", false); }
std::vector<fs::path> mimocode_db_files() { return db_files("mimocode", false); }

OpenCodeRead read_opencode_db(const fs::path& path, std::string_view source, std::int64_t after) {
  require_file(path);
  OpenCodeRead out;
  // Starting at 1 keeps the returned position apart from 0, which asks for all rows, even when the
  // table is empty.
  out.position = std::max<std::int64_t>(after, 1);
  try {
    SQLite::Database db = open_readonly_database(path);
    SQLite::Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message'");
    if (!table.executeStep()) return out;
    // This has to come before the row query: the size guard in that query reads the column itself,
    // so it could not hold back a computed value.
    if (has_generated_columns(db, "message")) throw OpenCodeDbError(path, "message 表含生成列");
    // Schemas differ in their columns. Each one that is absent is replaced by a constant in the
    // query, so the result columns 0 to 6 keep their places.
    const bool updated = has_column(db, "message", "time_updated");
    const bool with_session = has_column(db, "message", "session_id");
    const bool with_id = has_column(db, "message", "id");
    const bool directory = with_session && has_column(db, "session", "id") && has_column(db, "session", "directory");
    // length() counts characters for text, so the cast to BLOB is needed to get bytes: 3,000,000
    // two-byte characters are 6,000,000 bytes and over the limit.
    const std::string bytes = "(CASE typeof(m.data) WHEN 'blob' THEN length(m.data) WHEN 'text' THEN "
                              "length(CAST(m.data AS BLOB)) ELSE 0 END)";
    std::string sql = "SELECT m.rowid, " + std::string(updated ? "m.time_updated" : "0") + ", " + bytes +
                      ", CASE WHEN " + bytes + " <= " + std::to_string(MAX_OPENCODE_DATA_BYTES) +
                      " THEN CAST(m.data AS TEXT) END, " + (directory ? "s.directory" : "NULL") + ", " +
                      (with_id ? "CAST(m.id AS TEXT)" : "NULL") + ", " + (with_session ? "CAST(m.session_id AS TEXT)" : "NULL") +
                      " FROM message m" +
                      (directory ? " LEFT JOIN session s ON s.id = m.session_id" : "");
    // The comparison includes `after` itself, because another row may have been written in the
    // same millisecond after the last read. Rows seen before can therefore come back. Without
    // `time_updated` each read covers the whole table.
    if (updated && after > 0) sql += " WHERE m.time_updated >= ?";
    sql += " ORDER BY m.rowid";
    SQLite::Statement q(db, sql);
    ClaudeCallIndex calls;  // one entry per call within the read: a fork's copies are one
    if (updated && after > 0) q.bind(1, after);
    while (q.executeStep()) {
      const std::int64_t row = q.getColumn(0).getInt64();
      // Taken before the filters, so user messages and unreadable rows move the position on as
      // well.
      out.position = std::max(out.position, q.getColumn(1).getInt64());
      // The text is NULL either because the size guard held it back or because `data` is NULL;
      // only the first has a size above 0 and is reported.
      if (q.getColumn(3).isNull()) {
        if (q.getColumn(2).getInt64() > 0) out.report.skip_line(static_cast<std::uint64_t>(row), SkipReason::too_large);
        continue;
      }
      const std::string text = q.getColumn(3).getString();
      // Most rows are user messages: they are not parsed.
      if (text.find("\"assistant\"") == std::string::npos) continue;
      const std::optional<Json> data = parse_json(text);
      if (!data || !data->is_object()) {
        out.report.skip_line(static_cast<std::uint64_t>(row), SkipReason::not_json, line_excerpt(text));
        continue;
      }
      // The substring test also passes rows where another member holds the word, so the role
      // itself decides here.
      if (text_of(*data, "role") != "assistant") continue;
      const auto tokens_it = data->find("tokens");
      if (tokens_it == data->end() || !tokens_it->is_object()) continue;
      const std::optional<Tokens> t = tokens_of(*tokens_it);
      if (!t) {
        out.report.skip_line(static_cast<std::uint64_t>(row), SkipReason::bad_number, cut_chars(dump_json(*tokens_it), 80));
        continue;
      }
      if (t->input + t->output + t->reasoning + t->read + t->write == 0) continue;
      const std::string model = text_of(*data, "modelID");
      const std::string provider = text_of(*data, "providerID");
      ClaudeEntry entry;
      UsageEvent& e = entry.event;
      e.source = std::string(source);
      std::optional<std::string> created;
      if (const auto time = data->find("time"); time != data->end() && time->is_object()) {
        if (const Json* c = truthy_member(*time, "created"); c && c->is_number()) {
          created = json_value_text(*c);
          // Milliseconds to seconds: 1700000000500 becomes 1700000000.5.
          e.timestamp = utc_iso_from_epoch(c->get<double>() / 1000.0);
        }
      }
      // Only the timestamp falls back to the present. `created` stays empty, so the key below does
      // not change from one read to the next.
      if (!e.timestamp) e.timestamp = utc_now_iso();
      e.event_type = "assistant_message";
      if (!model.empty()) e.model = model;
      e.input_tokens = t->input;
      e.output_tokens = t->output + t->reasoning;
      e.cache_hit = detect_cache_hit(static_cast<double>(t->read), static_cast<double>(t->write));
      if (t->read > 0 || t->write > 0) e.claude_cache = ClaudeCacheTokens{t->read, t->write};
      // OpenCode 1.2 keeps the id and session in columns; its JSON files did in the data.
      const auto column_text = [&](int i, std::string_view key) {
        // The column wins when it has a value; a NULL, which also stands for an absent column,
        // falls back to the member in the JSON.
        return q.getColumn(i).isNull() ? text_of(*data, key) : utf8_replace_invalid(q.getColumn(i).getString());
      };
      const std::string id = column_text(5, "id");
      const std::string session = column_text(6, "sessionID");
      if (!session.empty()) e.session_id = session;
      if (!q.getColumn(4).isNull()) e.project = utf8_replace_invalid(q.getColumn(4).getString());
      e.raw_json = raw_json_text(Json{{"id", id},
                                      {"sessionID", session},
                                      {"providerID", provider},
                                      {"modelID", model},
                                      {"cost", data->value("cost", Json())},
                                      {"tokens", *tokens_it}});
      // With a creation time the key looks like "opencode:1700000000500:p/m"; without one it is
      // "opencode:id:" and the message id, or the rowid when the id is empty too.
      entry.call.key = std::string(source) + ':' +
                       (created ? *created + ':' + provider + '/' + model : "id:" + (id.empty() ? std::to_string(row) : id));
      entry.call.output_tokens = e.output_tokens;
      // `e.output_tokens` already includes reasoning. Input 100, output 120, reasoning 30 and 500
      // cache reads give 100 + 150 + 500 = 750.
      entry.call.token_sum = t->input + e.output_tokens + t->read + t->write;
      // `verdict.call` is used as an index into `out.calls`, so each first offer must append
      // exactly one entry and nothing else may add or remove any.
      const auto verdict = calls.offer(entry.call);
      if (verdict.first) {
        out.calls.push_back(std::move(entry));
      } else if (verdict.keep) {
        out.calls[verdict.call] = std::move(entry);
      }
    }
  } catch (const SQLite::Exception& e) {
    // A failure midway discards `out`, so the caller gets neither a partial list nor a position
    // that has moved past unread rows.
    throw OpenCodeDbError(path, e.what());
  }
  return out;
}

}  // namespace abacor::ingest
