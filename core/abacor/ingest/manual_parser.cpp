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
  if (!out) {
    throw ParseError(std::string("'") + name + "' is not a whole number: " + dump_json(*it));
  }
  return *out;
}

void check_manual_entry(const Json& entry) {
  for (const char* name : {"input_tokens", "output_tokens", "cache_hit"}) {
    manual_whole_number(entry, name);
  }
}

std::string read_whole(const std::filesystem::path& path) {
  require_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The JSON Lines branch: objects of the non-blank lines, in order.
template <typename Fn>
void for_each_line_object(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = strip(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_object()) fn(entry);
  }
}

// ---- CSV -----------------------------------------------------------------------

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

  // False at the end of the file. Throws ParseError for text not in UTF-8.
  bool next(std::vector<std::string>& record) {
    record.clear();
    enum { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED } state = START_RECORD;
    std::string field;
    const auto save = [&] {
      if (!simdjson::validate_utf8(field.data(), field.size())) {
        throw ParseError("not UTF-8 text: " + path_.string());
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
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  int peek() {
    const int c = get();
    if (c != EOF) --pos_;
    return c;
  }

  std::filesystem::path path_;
  std::ifstream in_;
  char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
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
  if (!n) throw ParseError(std::string("'") + name + "' is not a whole number: " + *text);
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
  while (reader.next(cells)) {
    if (cells.empty()) continue;
    fn(csv_row(header, cells));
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
  const std::string whole = read_whole(filepath);
  require_utf8(whole, filepath);
  const std::string_view text = strip(whole);
  if (!text.empty() && text.front() == '[') {
    Json doc;
    try {
      doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
      throw ParseError("JSON syntax error in " + filepath.string() + ": " + e.what());
    }
    if (!doc.is_array()) return;
    for (const Json& item : doc) {
      if (item.is_object()) check_manual_entry(item);
    }
    for (const Json& item : doc) {
      if (item.is_object()) sink(normalize_manual_entry(item));
    }
    return;
  }
  for_each_line_object(text, [](const Json& entry) { check_manual_entry(entry); });
  for_each_line_object(text, [&](const Json& entry) { sink(normalize_manual_entry(entry)); });
}

void parse_manual_csv(const std::filesystem::path& filepath, const EventSink& sink) {
  for_each_csv_row(filepath, [](const Json& row) {
    for (const char* name : {"input_tokens", "output_tokens", "cache_hit"}) cell_number(row, name);
  });
  for_each_csv_row(filepath, [&](const Json& row) { sink(csv_event(row)); });
}

}  // namespace abacor::ingest
