/*
 * Implements lookups on a parsed request, query string decoding and the multipart form of reading
 * a streamed body. Header names compare without regard to case through the map's ordering, while
 * parameter names are matched exactly. Absent headers and parameters both read as "", so callers
 * that must tell absent from empty use has_header or has_param.
 */
#include "abacor/http/message.h"

#include <algorithm>
#include <cctype>

#include "abacor/util/url.h"

namespace abacor::http {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::get_header_value(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::is_multipart_form_data() const {
  return multipart_boundary(get_header_value("Content-Type")).has_value();
}

bool BodyReader::operator()(const MultipartParser::OnHeader& on_header,
                            const MultipartParser::OnData& on_data) const {
  const auto boundary = multipart_boundary(content_type_);
  if (!boundary) return false;
  MultipartParser parser(*boundary, on_header, on_data);
  const bool read =
      read_([&](const char* data, std::size_t size) { return parser.feed(data, size); });
  // A body can end without a read error yet lack its closing delimiter, so done() must hold as
  // well.
  return read && parser.done();
}

Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded %26 or %3D stays inside its value. "a=1&&b"
    // gives a as "1" and b as "", and the empty pair is skipped.
    params.emplace(percent_decode(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? std::string()
                                                : percent_decode(pair.substr(eq + 1), true));
  }
  return params;
}

}  // namespace abacor::http
