/*
 * Turns a Segment into the bytes of its file and back, and converts between segment numbers and
 * file names. Encoding joins the header, record and end lines into one string and compresses it in
 * a single pass. Decoding unpacks the whole file first, then reads the lines in order with a
 * cursor, so nothing is handed out from a file that stops early. The record count stands in both
 * the header and the end line, and the two must agree. Content that cannot be used comes back as a
 * reason text, not as an exception.
 */
#include "abacor/sync/segment_file.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

#include "abacor/util/json.h"

namespace abacor::sync {

namespace {

// An absent value is written as null, which text_field reads back as nullopt, so it stays distinct
// from an empty text.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Mirrored by record_from: a key added here is lost on import unless it is read there too. A
// deletion carries no event fields, as the id alone finds the copy to remove.
Json record_json(const SegmentRecord& r) {
  if (r.deleted) return Json{{"id", r.id}, {"op", "del"}};
  const auto& e = r.event;
  Json j{{"id", r.id},
         {"op", "put"},
         {"source", opt(e.source)},
         {"timestamp", opt(e.timestamp)},
         {"event_type", opt(e.event_type)},
         {"model", opt(e.model)},
         {"input_tokens", e.input_tokens},
         {"output_tokens", e.output_tokens},
         {"cache_hit", e.cache_hit},
         {"session_id", opt(e.session_id)},
         {"project", opt(e.project)},
         {"data_origin", e.data_origin.empty() ? "real" : e.data_origin}};
  // The "cache" object is left out when the event has no cache counts, so the reader can tell
  // "none" from zeros. The two write counts may each be null for the same reason.
  if (e.claude_cache) {
    const auto& c = *e.claude_cache;
    j["cache"] = Json{{"read", c.cache_read_tokens},
                      {"creation", c.cache_creation_tokens},
                      {"write_5m", c.cache_write_5m_tokens ? Json(*c.cache_write_5m_tokens) : Json(nullptr)},
                      {"write_1h", c.cache_write_1h_tokens ? Json(*c.cache_write_1h_tokens) : Json(nullptr)}};
  }
  return j;
}

std::optional<std::string> text_field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> opt_int(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Throws on a record it cannot use; decode_segment turns that into a reason for the whole segment.
// Missing counts become 0, while id, op, source, timestamp and event_type have no default.
SegmentRecord record_from(const Json& j) {
  SegmentRecord r;
  r.id = j.at("id").get<std::int64_t>();
  const std::string op = j.at("op").get<std::string>();
  if (op == "del") {
    r.deleted = true;
    return r;
  }
  // An unknown op fails the segment instead of being passed over: the importer moves on after a
  // decoded segment, so a skipped record would never be read again.
  if (op != "put") throw std::runtime_error("未知的记录类型 " + op);
  auto& e = r.event;
  e.source = text_field(j, "source");
  e.timestamp = text_field(j, "timestamp");
  e.event_type = text_field(j, "event_type");
  e.model = text_field(j, "model");
  e.input_tokens = j.value("input_tokens", std::int64_t{0});
  e.output_tokens = j.value("output_tokens", std::int64_t{0});
  e.cache_hit = j.value("cache_hit", 0);
  e.session_id = text_field(j, "session_id");
  e.project = text_field(j, "project");
  e.data_origin = j.value("data_origin", std::string("real"));
  if (!e.source || !e.timestamp || !e.event_type) throw std::runtime_error("记录缺少必需字段");
  if (const auto c = j.find("cache"); c != j.end() && c->is_object()) {
    ClaudeCacheTokens t;
    t.cache_read_tokens = c->value("read", std::int64_t{0});
    t.cache_creation_tokens = c->value("creation", std::int64_t{0});
    t.cache_write_5m_tokens = opt_int(*c, "write_5m");
    t.cache_write_1h_tokens = opt_int(*c, "write_1h");
    e.claude_cache = t;
  }
  return r;
}

std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 is the largest window (32 KB); adding 16 makes zlib write a gzip header and trailer instead
  // of its own. gunzip must pass the same sum.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Sized from zlib's upper bound, so one deflate call with Z_FINISH has room to end the stream;
  // the unused tail is cut off by total_out below.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The text, or nullopt when the stream ends early or does not check.
std::optional<std::string> gunzip(std::string_view bytes, bool& corrupt) {
  corrupt = false;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  // Unpacks up to 64 KB a round. When a cut file runs out of input, the next inflate call makes no
  // progress and returns Z_BUF_ERROR, which ends the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended early
  }
  // Whole means the gzip trailer was reached with no bytes left after it.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  // Only damaged data or trailing bytes count as corrupt. A stream that merely stops, an empty
  // file included, leaves this false, and the caller reports it as still syncing.
  corrupt = rc == Z_DATA_ERROR || (rc == Z_STREAM_END && z.avail_in != 0);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

// Each object must stay on one line, since decode_segment splits the text at '\n'.
std::string encode_segment(const Segment& s) {
  std::string text = dump_json_strict(Json{{"abacor_segment", SEGMENT_FORMAT},
                                           {"device_id", s.device_id},
                                           {"device_name", s.device_name},
                                           {"seq", s.seq},
                                           {"written_at", s.written_at},
                                           {"records", s.records.size()}});
  text += '\n';
  for (const auto& r : s.records) {
    text += dump_json_strict(record_json(r));
    text += '\n';
  }
  text += dump_json_strict(Json{{"end", s.records.size()}});
  text += '\n';
  return gzip(text);
}

DecodedSegment decode_segment(std::string_view bytes) {
  const std::string incomplete = "分段不完整（可能仍在同步），稍后重试";
  bool corrupt = false;
  const auto text = gunzip(bytes, corrupt);
  if (!text) return {std::nullopt, corrupt ? "分段已损坏，无法解压" : incomplete};
  std::size_t pos = 0;
  // Returns nullopt at the end of the text and throws on a line that is no JSON object. For
  // "A\nB\n" the cursor goes 0, 2, 4, and 4 is the size, so the final line break yields no extra
  // line.
  const auto next_line = [&]() -> std::optional<Json> {
    if (pos >= text->size()) return std::nullopt;
    auto end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    auto j = parse_json(std::string_view(*text).substr(pos, end - pos));
    pos = end + 1;
    if (!j || !j->is_object()) throw std::runtime_error("不是 JSON 对象");
    return j;
  };
  try {
    const auto head = next_line();
    if (!head || !head->contains("abacor_segment")) return {std::nullopt, "不是 Abacor 分段文件"};
    const int format = head->at("abacor_segment").get<int>();
    // Checked before any other header field is read, since a newer format may have changed them.
    // Lower numbers are accepted.
    if (format > SEGMENT_FORMAT) {
      return {std::nullopt, "分段格式版本 " + std::to_string(format) + " 比本程序新，请升级 Abacor 后导入"};
    }
    Segment s;
    s.device_id = head->at("device_id").get<std::string>();
    s.device_name = head->value("device_name", std::string());
    s.seq = head->at("seq").get<std::int64_t>();
    s.written_at = head->value("written_at", std::string());
    const auto count = head->at("records").get<std::size_t>();
    s.records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto line = next_line();
      if (!line) return {std::nullopt, incomplete};
      s.records.push_back(record_from(*line));
    }
    const auto end = next_line();
    // Also catches a count that is too low: with 3 in the header and four records, the fourth is
    // read here, has no "end" and fails the segment.
    if (!end || !end->contains("end") || end->at("end").get<std::size_t>() != count) {
      return {std::nullopt, incomplete};
    }
    return {std::move(s), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("分段内容无法读取：") + e.what()};
  }
}

// Zero-padding to 12 digits makes the order of names the order of numbers, and segment_seq accepts
// no other width.
std::string segment_file_name(std::int64_t seq) {
  char name[40];
  std::snprintf(name, sizeof name, "%012lld.seg.gz", static_cast<long long>(seq));
  return name;
}

// The name must be exactly 12 digits and the suffix, 19 characters in all. Twelve digits cannot
// overflow the 64-bit result.
std::optional<std::int64_t> segment_seq(std::string_view name) {
  constexpr std::string_view suffix = ".seg.gz";
  if (name.size() != 12 + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  std::int64_t seq = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    seq = seq * 10 + (name[i] - '0');
  }
  // 0 is refused because the importer uses it for "no segment imported yet".
  return seq > 0 ? std::optional(seq) : std::nullopt;
}

}  // namespace abacor::sync
