#pragma once
// The request and the reply a route handler sees, independent of the server
// that reads and writes them on the wire (http/server.h).

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/http/multipart.h"

namespace abacor::http {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // percent-decoded, without the query
  Headers headers;
  Params params;       // query parameters, decoded
  std::string body;    // only for routes that read their body whole
  // The decoded path, then the groups of the route's pattern (route_pattern.h).
  std::vector<std::string> matches;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header, or "" when it is absent.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  std::string get_param_value(const std::string& name) const;
  bool is_multipart_form_data() const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type;
  Headers headers;

  void set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
};

// Receives a body piece by piece; false stops the reading.
using ContentReceiver = std::function<bool(const char* data, std::size_t size)>;

// The body of a streamed route, read as it arrives (never held whole).
// Either form reads the whole body once; it returns false when the body was
// cut short, was malformed, or a callback stopped it.
class BodyReader {
 public:
  using ReadRaw = std::function<bool(const ContentReceiver&)>;
  BodyReader(ReadRaw read, std::string content_type)
      : read_(std::move(read)), content_type_(std::move(content_type)) {}

  bool operator()(const ContentReceiver& receiver) const { return read_(receiver); }
  // A multipart/form-data body, part by part.
  bool operator()(const MultipartParser::OnHeader& on_header,
                  const MultipartParser::OnData& on_data) const;

 private:
  ReadRaw read_;
  std::string content_type_;
};

// `a=1&b=x%20y` into decoded pairs; a name without '=' gets "".
Params parse_query(std::string_view query);

}  // namespace abacor::http
