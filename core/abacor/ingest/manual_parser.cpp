#include "abacor/ingest/manual_parser.h"

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace abacor::ingest {

namespace {

bool is_strip_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}

std::string_view strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_strip_space(s[b])) ++b;
  while (e > b && is_strip_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::optional<std::string> text_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

std::int64_t manual_whole_number(const Json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return 0;
  std::optional<std::int64_t> out;
  if (it->is_number_integer()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = it->get<std::int64_t>();
    }
  } else if (it->is_number_float()) {
    out = whole_number_double(it->get<double>());
  } else if (it->is_string()) {
    out = whole_number_text(it->get_ref<const std::string&>());
  }
  if (!out) throw ParseError(std::string(name) + " 不是整数：" + dump_json(*it));
  if (std::string_view(name) != "cache_hit" && (*out < 0 || *out > MAX_TOKEN_COUNT)) {
    const std::string problem = token_count_problem(name, out, dump_json(*it));
    if (!problem.empty()) throw ParseError(problem);
  }
  return *out;
}

void check_manual_entry(const Json& entry) {
  for (const char* name : {"input_tokens", "output_tokens", "cache_hit"}) {
    manual_whole_number(entry, name);
  }
}

// Reads a manual JSON file one entry at a time, so that memory stays small
// whatever the file's size: a file whose text (after an optional UTF-8
// byte-order mark and blanks) begins with "[" is one JSON array whose
// elements are cut out by their brackets; any other file is JSON Lines.
// Entries come with the line they start on.
class ManualJsonReader {
 public:
  explicit ManualJsonReader(const std::filesystem::path& path) : path_(path) {
    require_file(path);
    in_.open(path, std::ios::binary);
    if (!in_) throw std::runtime_error("cannot open " + path.string());
    if (peek() == 0xEF) {
      get();
      if (get() != 0xBB || get() != 0xBF) {
        in_.clear();
        in_.seekg(0);
        pos_ = len_ = 0;
      }
    }
    int c;
    while ((c = peek()) != EOF && is_strip_space(static_cast<char>(c))) get();
    array_ = c == '[';
    if (array_) get();
  }

  bool is_array() const { return array_; }

  // The next entry's text; false at the end. Throws ParseError (naming the
  // line) for a broken array, text nesting deeper than MAX_JSON_DEPTH or
  // bytes that are not UTF-8.
  bool next(std::string& text, std::size_t& line) {
    return array_ ? next_element(text, line) : next_line(text, line);
  }

 private:
  [[noreturn]] void fail(std::size_t line, const std::string& why) const {
    throw ParseError("第 " + std::to_string(line) + " 行：" + why);
  }

  void require_utf8_at(const std::string& text, std::size_t line) const {
    if (!simdjson::validate_utf8(text.data(), text.size())) fail(line, "不是 UTF-8 文本");
  }

  bool next_line(std::string& text, std::size_t& line) {
    text.clear();
    int c;
    if (peek() == EOF) return false;
    line = 1 + newlines_;
    while ((c = get()) != EOF && c != '\n') text += static_cast<char>(c);
    require_utf8_at(text, line);
    return true;
  }

  bool next_element(std::string& text, std::size_t& line) {
    text.clear();
    if (done_) return false;
    int c = skip_blanks();
    if (c == ']' && first_) return finish();
    if (!first_) {
      if (c == ']') return finish();
      if (c != ',') fail(1 + newlines_, "JSON 语法错误：缺少逗号或 ]");
      get();
      c = skip_blanks();
    }
    first_ = false;
    line = 1 + newlines_;
    int depth = 0;
    bool in_string = false, escaped = false;
    while ((c = peek()) != EOF) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > MAX_JSON_DEPTH) fail(line, "JSON 嵌套超过 " + std::to_string(MAX_JSON_DEPTH) + " 层");
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      text += static_cast<char>(get());
    }
    if (c == EOF) fail(line, "JSON 语法错误：数组没有结束");
    require_utf8_at(text, line);
    return true;
  }

  // The array closed: only blanks may follow.
  bool finish() {
    get();
    done_ = true;
    if (skip_blanks() != EOF) fail(1 + newlines_, "JSON 语法错误：数组之后还有内容");
    return false;
  }

  int skip_blanks() {
    int c;
    while ((c = peek()) != EOF && is_strip_space(static_cast<char>(c))) get();
    return c;
  }

  int get() {
    const int c = peek();
    if (c == EOF) return EOF;
    ++pos_;
    if (c == '\n') ++newlines_;
    return c;
  }
  int peek() {
    if (pos_ == len_) {
      in_.read(buf_, sizeof buf_);
      len_ = static_cast<std::size_t>(in_.gcount());
      pos_ = 0;
      if (len_ == 0) {
        if (in_.bad()) throw std::runtime_error("cannot read " + path_.string());
        return EOF;
      }
    }
    return static_cast<unsigned char>(buf_[pos_]);
  }

  std::filesystem::path path_;
  std::ifstream in_;
  char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
  std::size_t newlines_ = 0;
  bool array_ = false;
  bool first_ = true;
  bool done_ = false;
};

// Calls fn(entry, line) with each manual entry that is an object. In an
// array every element must be JSON (nesting at most MAX_JSON_DEPTH);
// a JSON Lines line that is not an object is passed over.
template <typename Fn>
void for_each_manual_entry(const std::filesystem::path& path, Fn&& fn) {
  ManualJsonReader reader(path);
  std::string text;
  std::size_t line = 0;
  while (reader.next(text, line)) {
    const std::string_view entry_text = strip(text);
    if (!reader.is_array() && entry_text.empty()) continue;
    std::optional<Json> entry = parse_json(entry_text);
    if (!entry) {
      if (!reader.is_array()) continue;
      throw ParseError("第 " + std::to_string(line) + " 行：JSON 语法错误");
    }
    if (entry->is_object()) fn(*entry, line);
  }
}

// Records of a CSV file in the spreadsheet dialect: comma separated, fields
// in double quotes may hold commas, line breaks and doubled quotes; a quote
// inside an unquoted field is kept as it is; "\r\n", "\n" and "\r" end a
// record; a blank line is an empty record.
class CsvReader {
 public:
  explicit CsvReader(const std::filesystem::path& path) : path_(path) {
    require_file(path);
    in_.open(path, std::ios::binary);
    if (!in_) throw std::runtime_error("cannot open " + path.string());
    char bom[3];
    in_.read(bom, 3);
    if (!(in_.gcount() == 3 && bom[0] == '\xEF' && bom[1] == '\xBB' && bom[2] == '\xBF')) {
      in_.clear();
      in_.seekg(0);
    }
  }

  // The line the next record starts on (1 for the first).
  std::size_t next_line() const { return newlines_ + 1; }

  // False at the end of the file. Throws ParseError for text not in UTF-8.
  bool next(std::vector<std::string>& record) {
    record.clear();
    enum { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED } state = START_RECORD;
    std::string field;
    const auto save = [&] {
      if (!simdjson::validate_utf8(field.data(), field.size())) {
        throw ParseError("第 " + std::to_string(newlines_ + 1) + " 行：不是 UTF-8 文本");
      }
      record.push_back(std::move(field));
      field.clear();
    };
    int ch;
    while ((ch = get()) != EOF) {
      const char c = static_cast<char>(ch);
      const bool eol = c == '\n' || c == '\r';
      if (eol && state != IN_QUOTED) {
        if (c == '\r' && peek() == '\n') get();
        if (state != START_RECORD) save();
        return true;
      }
      switch (state) {
        case QUOTE_IN_QUOTED:
          if (c == '"') {
            field += '"';
            state = IN_QUOTED;
            break;
          }
          [[fallthrough]];  // the quoted part ended; c is not a quote
        case START_RECORD:
        case START_FIELD:
          if (c == '"') {
            state = IN_QUOTED;
            break;
          }
          [[fallthrough]];
        case IN_FIELD:
          if (c == ',') {
            save();
            state = START_FIELD;
          } else {
            field += c;
            state = IN_FIELD;
          }
          break;
        case IN_QUOTED:
          if (c == '"') {
            state = QUOTE_IN_QUOTED;
          } else {
            field += c;
          }
          break;
      }
    }
    if (in_.bad()) throw std::runtime_error("cannot read " + path_.string());
    if (state == START_RECORD) return false;
    save();
    return true;
  }

 private:
  int get() {
    if (pos_ == len_) {
      in_.read(buf_, sizeof buf_);
      len_ = static_cast<std::size_t>(in_.gcount());
      pos_ = 0;
      if (len_ == 0) return EOF;
    }
    const char c = buf_[pos_++];
    if (c == '\n') ++newlines_;
    return static_cast<unsigned char>(c);
  }
  int peek() {
    const int c = get();
    if (c != EOF) {
      --pos_;
      if (c == '\n') --newlines_;
    }
    return c;
  }

  std::filesystem::path path_;
  std::ifstream in_;
  char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
  std::size_t newlines_ = 0;
};

// A data row as the mapping of column name to cell; cells a short row
// lacks are null, cells beyond the header are dropped.
Json csv_row(const std::vector<std::string>& header, const std::vector<std::string>& cells) {
  Json row = Json::object();
  for (std::size_t i = 0; i < header.size(); ++i) {
    row[header[i]] = i < cells.size() ? Json(cells[i]) : Json(nullptr);
  }
  return row;
}

std::optional<std::string> cell(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t cell_number(const Json& row, const char* name) {
  const auto text = cell(row, name);
  if (!text || text->empty()) return 0;
  const auto n = whole_number_text(*text);
  if (!n) throw ParseError(std::string(name) + " 不是整数：" + *text);
  if (std::string_view(name) != "cache_hit") {
    const std::string problem = token_count_problem(name, n, *text);
    if (!problem.empty()) throw ParseError(problem);
  }
  return *n;
}

UsageEvent csv_event(const Json& row) {
  UsageEvent e;
  const auto source = cell(row, "source");
  e.source = source && !source->empty() ? *source : "manual";
  const auto ts = cell(row, "timestamp");
  e.timestamp = parse_timestamp(ts ? TimestampValue{std::string_view(*ts)} : TimestampValue{});
  e.event_type = cell(row, "event_type").value_or("message");
  e.model = cell(row, "model").value_or("unknown");
  e.input_tokens = cell_number(row, "input_tokens");
  e.output_tokens = cell_number(row, "output_tokens");
  e.cache_hit = static_cast<int>(cell_number(row, "cache_hit"));
  e.raw_json = dump_json(row);
  e.session_id = cell(row, "session_id");
  e.project = cell(row, "project");
  return e;
}

// Calls fn with each data row; blank rows are passed over.
template <typename Fn>
void for_each_csv_row(const std::filesystem::path& path, Fn&& fn) {
  CsvReader reader(path);
  std::vector<std::string> header, cells;
  if (!reader.next(header)) return;
  for (std::size_t line = reader.next_line(); reader.next(cells); line = reader.next_line()) {
    if (cells.empty()) continue;
    fn(csv_row(header, cells), line);
  }
}

}  // namespace

UsageEvent normalize_manual_entry(const Json& entry) {
  UsageEvent e;
  const auto get = [&](const char* name) -> const Json* {
    const auto it = entry.find(name);
    return it == entry.end() ? nullptr : &*it;
  };
  const Json* source = get("source");
  e.source = source && !source->is_null() ? *text_of(*source) : "manual";
  const Json* ts = get("timestamp");
  e.timestamp = parse_timestamp(ts ? *ts : Json(nullptr));
  const Json* type = get("event_type");
  e.event_type = type && !type->is_null() ? *text_of(*type) : "message";
  const Json* model = get("model");
  e.model = model ? text_of(*model) : std::optional<std::string>("unknown");
  e.input_tokens = manual_whole_number(entry, "input_tokens");
  e.output_tokens = manual_whole_number(entry, "output_tokens");
  e.cache_hit = static_cast<int>(manual_whole_number(entry, "cache_hit"));
  e.raw_json = dump_json(entry);
  if (const Json* s = get("session_id")) e.session_id = text_of(*s);
  if (const Json* p = get("project")) e.project = text_of(*p);
  return e;
}

void parse_manual_json(const std::filesystem::path& filepath, const EventSink& sink) {
  // Two passes over the file: every entry is checked before the first event.
  for_each_manual_entry(filepath, [](const Json& entry, std::size_t line) {
    try {
      check_manual_entry(entry);
    } catch (const ParseError& e) {
      throw ParseError("第 " + std::to_string(line) + " 行：" + e.what());
    }
  });
  for_each_manual_entry(filepath, [&](const Json& entry, std::size_t) {
    sink(normalize_manual_entry(entry));
  });
}

void parse_manual_csv(const std::filesystem::path& filepath, const EventSink& sink) {
  for_each_csv_row(filepath, [](const Json& row, std::size_t line) {
    try {
      for (const char* name : {"input_tokens", "output_tokens", "cache_hit"}) cell_number(row, name);
    } catch (const ParseError& e) {
      throw ParseError("第 " + std::to_string(line) + " 行：" + e.what());
    }
  });
  for_each_csv_row(filepath, [&](const Json& row, std::size_t) { sink(csv_event(row)); });
}

}  // namespace abacor::ingest
