#include "abacor/http/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "abacor/util/text.h"
#include "abacor/util/url.h"

namespace abacor::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower(a) == to_lower(b);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Header field names are tokens: visible ASCII without separators.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

// RFC 2046: DIGIT / ALPHA / "'()+_,-./:=?" and space, but not at the end.
bool is_valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > MAX_MULTIPART_BOUNDARY || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("'()+_,-./:=? ", c));
  });
}

struct HeaderValue {
  std::string_view type;
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case, in order

  // The first parameter of that name.
  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// `type; name=value; name="quoted \" value"`, or nullopt when a parameter has
// no name, no '=', an unterminated quote or text after its closing quote.
// Empty parameters (";;", a trailing ';') are skipped.
std::optional<HeaderValue> parse_header_value(std::string_view v) {
  HeaderValue out;
  std::size_t i = std::min(v.find(';'), v.size());
  out.type = trim(v.substr(0, i));
  auto skip_blanks = [&] {
    while (i < v.size() && is_blank(v[i])) ++i;
  };
  while (i < v.size()) {  // at a ';'
    ++i;
    skip_blanks();
    if (i == v.size() || v[i] == ';') continue;
    const std::size_t name_end = std::min(v.find_first_of("=;", i), v.size());
    const std::string_view name = trim(v.substr(i, name_end - i));
    if (name.empty() || name_end == v.size() || v[name_end] != '=') return std::nullopt;
    i = name_end + 1;
    skip_blanks();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i;; ++i) {
        if (i == v.size()) return std::nullopt;
        if (v[i] == '"') break;
        if (v[i] == '\\' && ++i == v.size()) return std::nullopt;
        value += v[i];
      }
      ++i;
      skip_blanks();
      if (i < v.size() && v[i] != ';') return std::nullopt;
    } else {
      const std::size_t end = std::min(v.find(';', i), v.size());
      value = trim(v.substr(i, end - i));
      i = end;
    }
    out.params.emplace_back(to_lower(name), std::move(value));
  }
  return out;
}

// The text of an RFC 5987 value `UTF-8'lang'percent-encoded`, or nullopt when
// it is in another character set or badly encoded.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const std::size_t charset_end = v.find('\'');
  if (charset_end == std::string_view::npos) return std::nullopt;
  const std::size_t lang_end = v.find('\'', charset_end + 1);
  if (lang_end == std::string_view::npos || !iequals(v.substr(0, charset_end), "utf-8")) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = lang_end + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    const int hi = i + 2 < v.size() ? hex_digit(v[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(v[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The fields of a header block: lines each ending in CRLF, without the empty
// line. Nullopt when a line is not `name: value` or there is no
// Content-Disposition of type form-data.
std::optional<MultipartHeader> parse_part_headers(std::string_view block) {
  MultipartHeader out;
  bool has_disposition = false;
  bool has_type = false;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
        line.find_first_of("\r\n") != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!has_disposition && iequals(name, "content-disposition")) {
      has_disposition = true;
      const auto parsed = parse_header_value(value);
      if (!parsed || !iequals(parsed->type, "form-data")) return std::nullopt;
      if (const auto* v = parsed->param("name")) out.name = *v;
      if (const auto* v = parsed->param("filename")) out.filename = *v;
      if (const auto* v = parsed->param("filename*")) {
        if (auto decoded = decode_ext_value(*v)) out.filename = std::move(*decoded);
      }
    } else if (!has_type && iequals(name, "content-type")) {
      has_type = true;
      out.content_type = value;
    }
  }
  if (!has_disposition) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto parsed = parse_header_value(content_type);
  if (!parsed || !iequals(parsed->type, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = parsed->param("boundary");
  if (!boundary || !is_valid_boundary(*boundary)) return std::nullopt;
  return *boundary;
}

MultipartParser::MultipartParser(std::string boundary, OnHeader on_header, OnData on_data)
    : delimiter_("\r\n--" + boundary),
      searcher_(delimiter_.data(), delimiter_.data() + delimiter_.size()),
      on_header_(std::move(on_header)),
      on_data_(std::move(on_data)),
      held_("\r\n"),
      failed_(boundary.empty() || boundary.size() > MAX_MULTIPART_BOUNDARY) {}

bool MultipartParser::done() const { return !failed_ && state_ == State::Done; }

bool MultipartParser::feed(const char* data, std::size_t size) {
  if (failed_) return false;
  // Any way out but the last line (a malformed body, a callback's refusal or
  // exception) leaves the parser failed.
  failed_ = true;
  const char* pos = data;
  const char* const end = data + size;
  while (pos != end && state_ != State::Done) {
    switch (state_) {
      case State::Preamble:
      case State::Content:
        if (!scan_for_delimiter(pos, end)) return false;
        break;
      case State::Headers:
        if (!read_headers(pos, end)) return false;
        break;
      default:
        if (!after_delimiter(*pos++)) return false;
    }
  }
  failed_ = false;
  return true;
}

// Content (or preamble) up to the next delimiter. Either stops right after a
// delimiter, or takes the whole piece and holds back its end when that could
// begin a delimiter.
bool MultipartParser::scan_for_delimiter(const char*& pos, const char* end) {
  const std::size_t d = delimiter_.size();
  if (!held_.empty()) {
    // The held tail together with the first d bytes of the piece holds every
    // delimiter that starts in the tail.
    const std::size_t old = held_.size();
    const std::size_t take = std::min<std::size_t>(end - pos, d);
    held_.append(pos, take);
    const char* h = held_.data();
    const char* found = searcher_(h, h + held_.size()).first;
    if (found != h + held_.size()) {
      const std::size_t at = found - h;
      pos += at + d - old;
      const bool ok = deliver(h, at);
      held_.clear();
      state_ = State::AfterDelimiter;
      return ok;
    }
    if (take < d) {  // the whole piece is in held_
      pos = end;
      const std::size_t keep = partial_delimiter_at_end(h, held_.size());
      if (!deliver(h, held_.size() - keep)) return false;
      held_.erase(0, held_.size() - keep);
      return true;
    }
    const bool ok = deliver(h, old);
    held_.clear();
    if (!ok) return false;
  }
  const char* found = searcher_(pos, end).first;
  if (found != end) {
    const char* start = pos;
    pos = found + d;
    if (!deliver(start, found - start)) return false;
    state_ = State::AfterDelimiter;
    return true;
  }
  const std::size_t keep = partial_delimiter_at_end(pos, end - pos);
  if (!deliver(pos, (end - pos) - keep)) return false;
  held_.assign(end - keep, keep);
  pos = end;
  return true;
}

bool MultipartParser::deliver(const char* data, std::size_t size) {
  if (state_ == State::Preamble || size == 0) return true;
  return on_data_(data, size);
}

// The length of the longest end of `data` that begins the delimiter.
std::size_t MultipartParser::partial_delimiter_at_end(const char* data, std::size_t size) const {
  for (std::size_t k = std::min(size, delimiter_.size() - 1); k > 0; --k) {
    if (std::memcmp(data + size - k, delimiter_.data(), k) == 0) return k;
  }
  return 0;
}

bool MultipartParser::after_delimiter(char c) {
  switch (state_) {
    case State::AfterDelimiter:
      if (c == '-') {
        state_ = State::ClosingDash;
        return true;
      }
      [[fallthrough]];
    case State::Padding:
      if (is_blank(c)) {
        state_ = State::Padding;
      } else if (c == '\r') {
        state_ = State::LineEnd;
      } else {
        return false;
      }
      return true;
    case State::ClosingDash:
      state_ = State::Done;
      return c == '-';
    case State::LineEnd:
      state_ = State::Headers;
      header_block_ = "\r\n";
      return c == '\n';
    default:
      return false;
  }
}

bool MultipartParser::read_headers(const char*& pos, const char* end) {
  const std::size_t limit = MAX_MULTIPART_HEADER_BLOCK + 2;  // the leading CRLF
  const std::size_t old = header_block_.size();
  const std::size_t take = std::min<std::size_t>(end - pos, limit - old);
  header_block_.append(pos, take);
  const std::size_t at = header_block_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
  if (at == std::string::npos) {
    pos += take;
    return header_block_.size() < limit;
  }
  pos += at + 4 - old;
  const auto header = parse_part_headers(std::string_view(header_block_).substr(2, at));
  header_block_.clear();
  state_ = State::Content;
  return header && on_header_(*header);
}

}  // namespace abacor::http
