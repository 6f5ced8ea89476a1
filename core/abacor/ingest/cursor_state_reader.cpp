/*
 * Turns the key-value rows of an editor's SQLite state file into usage events, with most of the
 * filtering done in SQL text that is assembled once at start-up. Reads go through one gate that
 * checks the file and its table, runs a callback on a read-only connection and renames engine
 * errors. A full pass loads the sessions already stored, reads bubbles and composers against that
 * set, then collects repairs and a list of oversized rows, all as plain data. Separate functions
 * apply the repairs in a write transaction, and the events go back to the caller unstored. Bubble
 * counts are kept in a process-wide cache behind a mutex.
 */
#include "abacor/ingest/cursor_state_reader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/paths.h"
#include "abacor/store/connection.h"
#include "abacor/util/text.h"
#include "abacor/util/url.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WORKSPACE_LABEL_MAX_CHARS = 200;

// An SQLite URI for `path`: the characters that end a URI path are escaped.
std::string readonly_uri(const fs::path& path) {
  // The path is made absolute first, because the slash added below would otherwise turn a relative
  // path into one from the root. On Windows, C:\a#b.db becomes file:/C:/a%23b.db?mode=ro.
  const std::u8string u8 = fs::absolute(path).generic_u8string();
  std::string out = "file:";
  if (!u8.empty() && u8.front() != u8'/') out += '/';  // a drive letter
  for (const char8_t c8 : u8) {
    const char c = static_cast<char>(c8);
    // '?' would start the query and '#' the fragment. '%' must be escaped as well, or a folder
    // really named "%41" would be opened as "A". Other bytes, UTF-8 sequences included, pass
    // through unchanged.
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char HEX[] = "0123456789ABCDEF";
      out += '%';
      out += HEX[(c8 >> 4) & 0xF];
      out += HEX[c8 & 0xF];
    } else {
      out += c;
    }
  }
  return out + "?mode=ro";
}

// Never "immutable": the editor may be writing while we read.
SQLite::Database open_readonly(const fs::path& path) {
  // OPEN_URI makes SQLite parse the "file:" text; without it, and with URI handling not switched
  // on globally, the whole string would be taken as a file name.
  return SQLite::Database(readonly_uri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
}

// One row is enough for a yes, so the statement is stepped once. The type test keeps a view of the
// same name from passing as the table.
bool has_kv_table(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'cursorDiskKV'");
  return q.executeStep();
}

// A generated column is computed whenever it is read, its length too: five
// rows of a 16 KB file gave 200 MB each.
bool has_generated_columns(SQLite::Database& db) {
  // table_xinfo is needed because plain table_info leaves generated columns out; hidden is 2 for a
  // virtual one and 3 for a stored one.
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_xinfo('cursorDiskKV') WHERE hidden IN (2, 3)");
  return q.executeStep();
}

// The error_code overload turns a failed lookup, such as a denied folder, into false instead of an
// exception.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Runs `read` on the open database when the file and its table exist;
// engine errors come back naming the file.
template <typename Read>
void with_state_db(const fs::path& path, Read&& read) {
  // On a missing file or table the callback does not run, so callers keep the empty result they
  // started with. An error in the middle of a read leaves the caller by exception, and the rows
  // gathered so far are dropped with it.
  if (!is_file(path)) return;
  try {
    SQLite::Database db = open_readonly(path);
    if (!has_kv_table(db)) return;
    // This must come before the callback, which touches the columns. CursorStateError is no
    // SQLite::Exception, so the handler below does not wrap it a second time.
    if (has_generated_columns(db)) throw CursorStateError(path, "cursorDiskKV has generated columns");
    read(db);
  } catch (const SQLite::Exception& e) {
    throw CursorStateError(path, e.what());
  }
}

// Values may be BLOBs or hold text that is not JSON: they are read as text,
// and every JSON function runs behind json_valid, since one malformed value
// would otherwise fail the whole query.
std::string number_at(const std::string& json_path) {
  // A missing path has a NULL type and falls to ELSE, as do text, booleans and null: "12" in
  // quotes gives 0, while 12.9 is cut to 12. The path is spliced into quoted SQL, so it has to be
  // a literal without a single quote. The caller must already have checked json_valid(v).
  return "(CASE json_type(v, '" + json_path + "') WHEN 'integer' THEN json_extract(v, '" + json_path +
         "') WHEN 'real' THEN CAST(json_extract(v, '" + json_path + "') AS INTEGER) ELSE 0 END)";
}

// The bytes of a column, read for a BLOB from the record header alone
// (SQLite skips loading a BLOB whose length is all it is asked for); a text
// is loaded once, without any JSON function over it.
std::string bytes_of(const char* column) {
  // length() of a text counts characters, so the cast to BLOB is what makes it bytes. Numbers and
  // NULL give 0 and so pass any size bound.
  return std::string("(CASE typeof(") + column + ") WHEN 'blob' THEN length(" + column +
         ") WHEN 'text' THEN length(CAST(" + column + " AS BLOB)) ELSE 0 END)";
}

// These strings are built at start-up in the order they are written, and the later ones are put
// together from the earlier ones through rows_of. Moving this below a constant that uses it would
// read a string not yet constructed. Both bounds are inclusive: a value of exactly 16777216 bytes
// is still read.
const std::string WITHIN_BOUNDS = bytes_of("value") + " <= " + std::to_string(MAX_CURSOR_VALUE_BYTES) +
                                  " AND " + bytes_of("key") + " <= " + std::to_string(MAX_CURSOR_KEY_BYTES);

// A key range uses the table's unique index; ';' follows ':'.
std::string key_range(std::string_view prefix) {
  // The prefix must end in ':', because its last character is replaced. "bubbleId:" gives key >=
  // 'bubbleId:' AND key < 'bubbleId;', which leaves out a key such as "bubbleIdX".
  std::string upper(prefix);
  upper.back() = ';';
  return "key >= '" + std::string(prefix) + "' AND key < '" + upper + "'";
}

// Gives the outer queries two names to work with, `key` and `v`; the fragments from number_at
// refer to `v` and work only over this subquery. The cast lets JSON stored as a BLOB be handled
// like text.
std::string rows_of(std::string_view prefix) {
  return "(SELECT key, CAST(value AS TEXT) AS v FROM cursorDiskKV WHERE " + key_range(prefix) +
         " AND value IS NOT NULL AND " + WITHIN_BOUNDS + ")";
}

// The complement of rows_of over both key families. The parentheses around the OR matter, since
// AND binds tighter and the size test would otherwise apply to composers alone. Only the start of
// the key is selected, not the value.
const std::string OVERSIZE_SQL = "SELECT substr(key, 1, 80) FROM cursorDiskKV WHERE (" + key_range("bubbleId:") +
                                 " OR " + key_range("composerData:") + ") AND value IS NOT NULL AND NOT (" +
                                 WITHIN_BOUNDS + ")";

// The sum is a coarse test. Counts of -5 and 10 add up to 5 and pass; parse_cursor_vscdb then sets
// the negative one to 0 and keeps the 10.
const std::string BUBBLE_TOKENS =
    number_at("$.tokenCount.inputTokens") + " + " + number_at("$.tokenCount.outputTokens");
// CASE evaluates its condition first, so the JSON functions in BUBBLE_TOKENS are not reached for a
// malformed value; such a row scores 0 and is dropped.
const std::string BUBBLE_FILTER =
    " WHERE (CASE WHEN json_valid(v) THEN " + BUBBLE_TOKENS + " ELSE 0 END) > 0";

// The JSON calls in the select list have no guard of their own and rely on BUBBLE_FILTER having
// removed invalid rows. A JSON null extracts as SQL NULL, so COALESCE moves on to the second
// spelling. The order matters because the reader stops at its limit; rows without a time sort
// last.
const std::string BUBBLE_SQL =
    "SELECT key, " + number_at("$.tokenCount.inputTokens") + " AS input_tokens, " +
    number_at("$.tokenCount.outputTokens") +
    " AS output_tokens, "
    "COALESCE(json_extract(v, '$.modelInfo.modelName'), json_extract(v, '$.model')) AS model, "
    "COALESCE(json_extract(v, '$.createdAt'), json_extract(v, '$.timestamp')) AS ts, "
    "json_extract(v, '$.type') AS type FROM " +
    rows_of("bubbleId:") + BUBBLE_FILTER + " ORDER BY ts DESC";

// Shares its source and filter with BUBBLE_SQL, so both see the same rows; the known-session,
// limit and range checks of the reader are not part of this count.
const std::string BUBBLE_COUNT_SQL = "SELECT COUNT(*) FROM " + rows_of("bubbleId:") + BUBBLE_FILTER;

// json_type is selected beside json_extract where the value alone is ambiguous: true extracts as
// 1, and an object extracts as text just as a string does. is_subagent, composer_uri and
// categories_json decide by the type.
const std::string COMPOSER_SQL =
    "SELECT key, json_extract(v, '$.composerId') AS composer_id, json_extract(v, '$.name') AS name, "
    "COALESCE(json_extract(v, '$.createdAt'), json_extract(v, '$.lastUpdatedAt')) AS ts, "
    "json_extract(v, '$.modelConfig.modelName') AS model, " +
    number_at("$.contextTokensUsed") + " AS context_used, " +
    number_at("$.promptTokenBreakdown.totalUsedTokens") + " AS total_used, " +
    number_at("$.totalLinesAdded") + " AS lines_added, " + number_at("$.totalLinesRemoved") +
    " AS lines_removed, "
    "json_type(v, '$.isSubagent') AS subagent_type, json_extract(v, '$.isSubagent') AS subagent, "
    "json_type(v, '$.workspaceIdentifier.uri') AS uri_type, "
    "json_extract(v, '$.workspaceIdentifier.uri') AS uri, "
    "json_extract(v, '$.workspaceIdentifier.uri.external') AS uri_external, "
    "json_extract(v, '$.workspaceIdentifier.uri.fsPath') AS uri_fs_path, "
    "json_extract(v, '$.workspaceIdentifier.uri.path') AS uri_path, "
    "json_type(v, '$.promptTokenBreakdown.categories') AS categories_type, "
    "json_extract(v, '$.promptTokenBreakdown.categories') AS categories FROM " +
    rows_of("composerData:") + " WHERE (CASE WHEN json_valid(v) THEN " + number_at("$.contextTokensUsed") +
    " + " + number_at("$.promptTokenBreakdown.totalUsedTokens") + " ELSE 0 END) > 0";

// Keeps NULL apart from an empty text. SQLite converts numbers on the way, so a JSON type of 1
// arrives as "1".
std::optional<std::string> text_column(SQLite::Statement& q, const char* name) {
  const SQLite::Column c = q.getColumn(name);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Removes double quotes only; unlike cursor_model_name it keeps blanks and the words "default" and
// "auto".
std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// The storage type of the column picks which form parse_timestamp receives, and NULL passes an
// empty TimestampValue. With digits_as_number, a text such as "1700000000000" is handed over as a
// number; composers ask for this and bubbles do not.
std::string text_for_time_digits_as_number(SQLite::Statement& q, const char* name, bool digits_as_number) {
  const SQLite::Column c = q.getColumn(name);
  if (c.isNull()) return parse_timestamp(TimestampValue{});
  if (c.isInteger()) return parse_timestamp(TimestampValue{c.getInt64()});
  if (c.isFloat()) return parse_timestamp(TimestampValue{c.getDouble()});
  const std::string text = c.getString();
  if (digits_as_number && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    // When the digits do not yield a number, control falls through and the text is parsed as it
    // stands.
    if (const auto n = whole_number_text(text)) return parse_timestamp(TimestampValue{*n});
  }
  return parse_timestamp(TimestampValue{std::string_view(text)});
}

// Accepts true, the number 1 and the texts "1", "true" and "True". A missing member, null, false
// or another number such as 2 means the composer is kept.
bool is_subagent(SQLite::Statement& q) {
  const std::string type = q.getColumn("subagent_type").isNull() ? "" : q.getColumn("subagent_type").getString();
  if (type == "true") return true;
  if (type == "integer" || type == "real") return q.getColumn("subagent").getDouble() == 1.0;
  if (type == "text") {
    const std::string v = q.getColumn("subagent").getString();
    return v == "1" || v == "true" || v == "True";
  }
  return false;
}

// Current editor versions write the URI as an object; its `external` text
// is the URI, with fsPath and path as fallbacks. Older ones write the text.
std::optional<std::string> composer_uri(SQLite::Statement& q) {
  const auto type = text_column(q, "uri_type");
  if (type == "text") return text_column(q, "uri");
  if (type == "object") {
    for (const char* name : {"uri_external", "uri_fs_path", "uri_path"}) {
      if (auto v = text_column(q, name); v && !v->empty()) return v;
    }
  }
  return std::nullopt;
}

// json_extract returns an array or object as JSON text and a string without its quotes, so a
// breakdown that was stored as encoded JSON inside a string parses here too. Anything else becomes
// null, which categories_from_json turns into an empty map.
Json categories_json(SQLite::Statement& q) {
  const auto type = text_column(q, "categories_type");
  const auto text = text_column(q, "categories");
  if (!type || !text) return Json();
  if (type == "array" || type == "object" || type == "text") return parse_json(*text).value_or(Json());
  return Json();
}

// The context size goes into input_tokens, with "basis" in the raw JSON marking it as a snapshot.
// The "composer:" prefix of session_id is what the known-session check and the category repair
// look up, so the three must agree.
UsageEvent composer_event(SQLite::Statement& q, std::string composer_id, std::int64_t context_size) {
  const std::string model = cursor_model_name(text_column(q, "model").value_or(""));
  const std::optional<std::string> uri = composer_uri(q);
  // Starts as an object so that an empty breakdown is still written as {}.
  // composer_category_repairs takes the presence of this member as the sign that a row needs no
  // repair.
  Json categories = Json::object();
  for (const auto& [id, tokens] : categories_from_json(categories_json(q))) categories[id] = tokens;

  Json raw = Json::object();
  raw["basis"] = "context_snapshot";
  raw["composer_id"] = composer_id;
  raw["name"] = q.getColumn("name").isNull() ? Json() : Json(q.getColumn("name").getString());
  raw["model"] = model;
  raw["context_tokens"] = context_size;
  raw["lines_added"] = q.getColumn("lines_added").getInt64();
  raw["lines_removed"] = q.getColumn("lines_removed").getInt64();
  raw["categories"] = std::move(categories);

  UsageEvent e;
  e.source = "cursor";
  e.timestamp = text_for_time_digits_as_number(q, "ts", true);
  e.event_type = "composer_context";
  e.model = model;
  e.input_tokens = context_size;
  e.raw_json = raw_json_text(raw);
  e.session_id = "composer:" + composer_id;
  e.project = uri ? workspace_label(*uri) : std::nullopt;
  return e;
}

// A count together with the file state it was taken from; it holds only while both mtime and size
// still match.
struct CachedCount {
  fs::file_time_type mtime;
  std::uintmax_t size = 0;
  std::int64_t count = 0;
};

// Guards count_cache; held for the lookup and for the store, not while a database is being
// counted.
std::mutex count_cache_mutex;
std::unordered_map<std::string, CachedCount> count_cache;

}  // namespace

std::vector<fs::path> cursor_vscdb_paths() {
  const fs::path user = user_folders().roaming / "Cursor" / "User";
  std::vector<fs::path> out;
  if (is_file(user / "globalStorage" / "state.vscdb")) out.push_back(user / "globalStorage" / "state.vscdb");
  std::error_code ec;
  std::vector<fs::path> entries;
  // A missing folder yields no entries. increment resets ec, so an entry whose is_directory fails
  // is passed over and the listing goes on, while a failing increment ends it with the entries
  // found so far.
  for (fs::directory_iterator it(user / "workspaceStorage", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting by name is what makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const fs::path& entry : entries) {
    if (is_file(entry / "state.vscdb")) out.push_back(entry / "state.vscdb");
  }
  return out;
}

// Blanks and quotes are stripped in one loop, so a quoted " Auto " with inner blanks still becomes
// "cursor-auto". The lower-case copy serves the comparison only; other names keep their case.
std::string cursor_model_name(const std::string& raw) {
  std::string_view text = raw;
  const auto is_strip = [](char c) { return c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_strip(text.back())) text.remove_suffix(1);
  const std::string lower = to_lower(text);
  if (lower.empty() || lower == "default" || lower == "auto") return "cursor-auto";
  return std::string(text);
}

std::optional<std::string> workspace_label(const std::string& uri) {
  if (uri.empty()) return std::nullopt;
  std::string text = percent_decode(uri);
  if (text.starts_with("file:///")) {
    text.erase(0, 8);
  } else if (text.starts_with("file://")) {
    text.erase(0, 7);
  }
  // Percent-decoding can spell bytes that are no UTF-8.
  text = cut_chars(utf8_replace_invalid(text), WORKSPACE_LABEL_MAX_CHARS);
  if (text.empty()) return std::nullopt;
  return text;
}

// Accepts a list of {id, estimatedTokens}, an object whose "categories" maps id to tokens, or
// either of these encoded in a string. The object form is rewritten as a list so that one loop
// applies the same checks to all of them.
std::map<std::string, std::int64_t> categories_from_json(const Json& value) {
  std::map<std::string, std::int64_t> out;
  Json items = value;
  if (items.is_string()) {
    std::optional<Json> parsed = parse_json(items.get_ref<const std::string&>());
    if (!parsed) return out;
    items = std::move(*parsed);
  }
  if (items.is_object()) {
    const auto it = items.find("categories");
    if (it == items.end() || !it->is_object()) return out;
    Json list = Json::array();
    for (const auto& [id, tokens] : it->items()) list.push_back(Json{{"id", id}, {"estimatedTokens", tokens}});
    items = std::move(list);
  }
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const auto id_it = item.find("id");
    if (id_it == item.end() || id_it->is_null()) continue;
    // An id that is not a string is taken by its JSON text, so 7 becomes "7" and adds to an entry
    // with the id "7".
    const std::string id(trim(id_it->is_string() ? id_it->get<std::string>() : id_it->dump()));
    if (id.empty()) continue;
    std::int64_t tokens = 0;
    if (const auto t = item.find("estimatedTokens"); t != item.end() && t->is_number()) {
      tokens = whole_number_double(t->get<double>()).value_or(0);
    }
    // A count outside 0..10^12 is unreadable, as in every reader; the sum
    // of repeated ids then stays far within 64 bits.
    if (tokens < 0 || tokens > MAX_TOKEN_COUNT) tokens = 0;
    // A new id starts at 0, and an id whose count was unreadable stays in the map with 0. The cap
    // applies after each addition, so two entries of 10^12 under one id give 10^12.
    std::int64_t& sum = out[id];
    sum = std::min(sum + tokens, MAX_TOKEN_COUNT);
  }
  return out;
}

ReadReport oversize_cursor_values(const fs::path& path) {
  ReadReport report;
  with_state_db(path, [&](SQLite::Database& db) {
    SQLite::Statement q(db, OVERSIZE_SQL);
    while (q.executeStep()) {
      // Shifting by 20 turns bytes into MB: 16777216 >> 20 is 16. The message quotes the value
      // limit for an oversized key as well.
      report.skip_line(0, SkipReason::too_large,
                       q.getColumn(0).getString() + " 超过 " + std::to_string(MAX_CURSOR_VALUE_BYTES >> 20) + " MB");
    }
  });
  return report;
}

std::vector<UsageEvent> parse_cursor_vscdb(const fs::path& path, const KnownSessions& known, std::size_t limit) {
  std::vector<UsageEvent> out;
  with_state_db(path, [&](SQLite::Database& db) {
    SQLite::Statement q(db, BUBBLE_SQL);
    // The limit is tested before stepping, so no further row is fetched once it is reached, and a
    // limit of 0 reads none.
    while (out.size() < limit && q.executeStep()) {
      std::string key = q.getColumn("key").getString();
      if (known.contains(key)) continue;
      // A count outside 0..10^12 counts 0, as in every reader.
      const auto count = [&](const char* column) {
        const std::int64_t n = q.getColumn(column).getInt64();
        return n < 0 || n > MAX_TOKEN_COUNT ? 0 : n;
      };
      const std::int64_t input = count("input_tokens");
      const std::int64_t output = count("output_tokens");
      // Needed although the SQL already asks for a positive sum: an input of 2 * 10^12 with an
      // output of 0 passes there but is 0 after the range check.
      if (input == 0 && output == 0) continue;
      std::string model = strip_quotes(text_column(q, "model").value_or(""));
      if (model.empty()) model = "cursor-auto";

      UsageEvent e;
      e.source = "cursor";
      e.timestamp = text_for_time_digits_as_number(q, "ts", false);
      // A numeric type of 1 gives "bubble_1"; a missing one gives "bubble_message".
      e.event_type = "bubble_" + text_column(q, "type").value_or("message");
      e.model = model;
      e.input_tokens = input;
      e.output_tokens = output;
      e.raw_json = raw_json_text(Json{{"key", key}, {"inputTokens", input}, {"outputTokens", output}, {"model", model}});
      // bubbleId:<composer>:<bubble>, the bubble id may hold colons.
      if (const auto first = key.find(':'); first != std::string::npos) {
        if (const auto second = key.find(':', first + 1); second != std::string::npos) {
          // "bubbleId:c1:b7" stores c1 as the project, which load_existing_cursor_session_ids
          // later turns into "composer:c1". A key without a second colon leaves the project unset.
          e.project = key.substr(first + 1, second - first - 1);
        }
      }
      // The full key becomes the session id, which is how a later read recognises the bubble in
      // `known`. It is moved last, since the lines above still read it.
      e.session_id = std::move(key);
      out.push_back(std::move(e));
    }
  });
  return out;
}

std::vector<UsageEvent> parse_cursor_composers(const fs::path& path, const KnownSessions& known) {
  std::vector<UsageEvent> out;
  with_state_db(path, [&](SQLite::Database& db) {
    SQLite::Statement q(db, COMPOSER_SQL);
    while (q.executeStep()) {
      if (is_subagent(q)) continue;
      const std::string key = q.getColumn("key").getString();
      std::string composer_id;
      if (auto id = text_column(q, "composer_id")) {
        composer_id = std::move(*id);
      } else {
        // Without a composerId the part after the first colon is used: "composerData:abc" gives
        // "abc".
        composer_id = key.substr(key.find(':') + 1);
      }
      if (known.contains("composer:" + composer_id) || known.contains(composer_id) || known.contains(key)) continue;
      const std::int64_t used = q.getColumn("context_used").getInt64();
      // contextTokensUsed wins when positive, else the breakdown total: 0 and 900 give 900.
      const std::int64_t size = used > 0 ? used : q.getColumn("total_used").getInt64();
      if (size <= 0) continue;
      out.push_back(composer_event(q, std::move(composer_id), size));
    }
  });
  return out;
}

KnownSessions load_existing_cursor_session_ids(Db* conn) {
  KnownSessions out;
  read_on_connection(conn, [&](Db& db) {
    SQLite::Statement q(db, "SELECT session_id, project FROM events WHERE source = 'cursor'");
    while (q.executeStep()) {
      if (auto s = text_column(q, "session_id"); s && !s->empty()) out.insert(std::move(*s));
      if (auto p = text_column(q, "project"); p && !p->empty()) {
        // The prefixed copy is inserted before the next line moves the text away.
        out.insert("composer:" + *p);
        out.insert(std::move(*p));
      }
    }
  });
  return out;
}

std::vector<RawJsonRepair> composer_category_repairs(const fs::path& path, Db* conn) {
  std::vector<RawJsonRepair> out;
  if (!is_file(path)) return out;
  std::unordered_map<std::string, std::string> fresh;
  // Parsed without a known set, because the sessions wanted here are precisely the stored ones.
  // Should two rows share a session id, emplace keeps the first.
  for (UsageEvent& e : parse_cursor_composers(path)) fresh.emplace(*e.session_id, std::move(*e.raw_json));
  if (fresh.empty()) return out;
  read_on_connection(conn, [&](Db& db) {
    SQLite::Statement q(db,
                        "SELECT id, session_id, raw_json FROM events WHERE source = 'cursor' "
                        "AND event_type = 'composer_context' AND session_id IS NOT NULL");
    while (q.executeStep()) {
      // A plain text search, without parsing each stored row; a NULL raw_json counts as lacking
      // the member. A repaired row contains it and is passed over next time.
      if (text_column(q, "raw_json").value_or("").find("\"categories\"") != std::string::npos) continue;
      const auto it = fresh.find(q.getColumn("session_id").getString());
      if (it != fresh.end()) out.push_back(RawJsonRepair{q.getColumn("id").getInt64(), it->second});
    }
  });
  return out;
}

std::int64_t normalize_cursor_default_models() {
  EventRepairs repairs;
  repairs.cursor_default_models = true;
  Db db = get_db();
  WriteTransaction tx(db);
  const std::int64_t changed = apply_repairs(db, repairs);
  tx.commit();
  return changed;
}

std::int64_t backfill_composer_categories(const fs::path& path) {
  EventRepairs repairs;
  // The state file is read before the database is opened for writing, so the write transaction
  // does not last as long as that read. With nothing to repair, none is started.
  repairs.raw_json = composer_category_repairs(path);
  if (repairs.empty()) return 0;
  Db db = get_db();
  WriteTransaction tx(db);
  const std::int64_t changed = apply_repairs(db, repairs);
  tx.commit();
  return changed;
}

namespace {

// Bubbles first when `bubbles`, then composers; the known set is loaded
// once, before either read.
CursorIngest read_state(const fs::path& path, Db* conn, bool bubbles) {
  CursorIngest out;
  read_on_connection(conn, [&](Db& db) {
    const KnownSessions known = load_existing_cursor_session_ids(&db);
    out.repairs.cursor_default_models = true;
    // `known` is not extended by the bubbles just read, so a composer whose bubbles are new in
    // this pass still yields its snapshot. Once those bubbles are stored, their project makes it
    // known.
    if (bubbles) out.events = parse_cursor_vscdb(path, known, MAX_EVENTS_PER_SCAN);
    for (UsageEvent& e : parse_cursor_composers(path, known)) out.events.push_back(std::move(e));
    // Reads the composers a second time, as the call above left out the known ones that may need
    // repair.
    out.repairs.raw_json = composer_category_repairs(path, &db);
    out.report = oversize_cursor_values(path);
  });
  return out;
}

}  // namespace

CursorIngest read_cursor_composers_light(const fs::path& path, Db* conn) { return read_state(path, conn, false); }

CursorIngest read_cursor_vscdb_file(const fs::path& path, Db* conn) { return read_state(path, conn, true); }

namespace {

// The repairs in a write transaction of their own, then the events.
std::vector<UsageEvent> apply_and_return(CursorIngest&& read) {
  // By now the reading is finished, so only the repairs run inside the transaction. The events are
  // returned without being stored, which is left to the caller.
  Db db = get_db();
  WriteTransaction tx(db);
  apply_repairs(db, read.repairs);
  tx.commit();
  return std::move(read.events);
}

}  // namespace

std::vector<UsageEvent> ingest_cursor_composers_light(const fs::path& path) {
  return apply_and_return(read_cursor_composers_light(path));
}

std::vector<UsageEvent> ingest_cursor_vscdb_file(const fs::path& path) {
  return apply_and_return(read_cursor_vscdb_file(path));
}

std::int64_t count_cursor_vscdb_events(const fs::path& path) {
  if (!is_file(path)) return 0;
  std::error_code ec;
  // Resolving the path lets different spellings of one file share a cache entry; if that fails,
  // the absolute path is the key.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  const std::string key = (ec ? fs::absolute(path) : resolved).string();
  // Time and size are taken before counting. If the editor writes during the count, the entry
  // carries the older state and the next call normally counts again.
  const fs::file_time_type mtime = fs::last_write_time(path, ec);
  const std::uintmax_t size = fs::file_size(path, ec);
  {
    std::lock_guard lock(count_cache_mutex);
    if (const auto it = count_cache.find(key);
        it != count_cache.end() && it->second.mtime == mtime && it->second.size == size) {
      return it->second.count;
    }
  }
  // Counted without the lock, so a large file does not block lookups of others; two threads may
  // count the same file, and the later store wins. If the read throws, nothing is cached and the
  // next call tries again.
  std::int64_t count = 0;
  with_state_db(path, [&](SQLite::Database& db) {
    SQLite::Statement q(db, BUBBLE_COUNT_SQL);
    if (q.executeStep()) count = q.getColumn(0).getInt64();
  });
  std::lock_guard lock(count_cache_mutex);
  count_cache[key] = CachedCount{mtime, size, count};
  return count;
}

Json summarize_cursor_vscdb() {
  Json files = Json::array();
  std::int64_t total = 0;
  for (const fs::path& path : cursor_vscdb_paths()) {
    // A damaged database counts 0 and says why; the others are still
    // counted (one such file made 数据源 and discovery fail whole).
    std::int64_t count = 0;
    std::optional<std::string> error;
    try {
      count = count_cursor_vscdb_events(path);
    } catch (const CursorStateError& e) {
      error = e.what();
    }
    total += count;
    Json file{{"path", path.string()}, {"bubble_events", count}, {"size_bytes", file_size_or_zero(path)}};
    if (error) file["error"] = *error;
    files.push_back(std::move(file));
  }
  // Taken before the return, where `files` is moved from inside the same initializer and its size
  // would no longer be the count.
  const std::size_t file_count = files.size();
  return Json{{"files", std::move(files)}, {"total_bubbles", total}, {"file_count", file_count}};
}

SQLite::Database open_readonly_database(const fs::path& path) { return open_readonly(path); }

}  // namespace abacor::ingest
