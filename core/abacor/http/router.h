#pragma once
// Routes of one API area under its path prefix. A handler decodes and
// validates its input, calls domain functions and returns the JSON reply
// (status 200); rule violations are thrown as HttpError, anything else
// reaches the server's exception handler and becomes a 500.

#include <functional>
#include <set>
#include <string>

#include "abacor/http/errors.h"
#include "abacor/http/server.h"
#include "abacor/util/json.h"

namespace abacor::http {

using JsonHandler = std::function<Json(const Request&)>;
// For replies that are not JSON objects built by the handler (files, text).
using RawHandler = std::function<void(const Request&, Response&)>;
// For uploads that stream the request body instead of buffering it.
using StreamHandler = std::function<Json(const Request&, const BodyReader&)>;

// Writes `body` as the JSON reply with `status`.
void reply_json(Response& res, int status, const Json& body);

class Router {
 public:
  // `streamed_paths`, when given, collects the full path of every route
  // that streams its body (the request guards let only those take more
  // than a small body).
  Router(Server& server, std::string prefix, std::string tag,
         std::set<std::string>* streamed_paths = nullptr)
      : server_(server),
        prefix_(std::move(prefix)),
        tag_(std::move(tag)),
        streamed_paths_(streamed_paths) {}

  // `path` is relative to the prefix and may hold groups (route_pattern.h).
  void get(const std::string& path, JsonHandler handler);
  void post(const std::string& path, JsonHandler handler);
  void put(const std::string& path, JsonHandler handler);
  void patch(const std::string& path, JsonHandler handler);
  void del(const std::string& path, JsonHandler handler);
  void get_raw(const std::string& path, RawHandler handler);
  void post_stream(const std::string& path, StreamHandler handler);

  const std::string& prefix() const { return prefix_; }
  const std::string& tag() const { return tag_; }

 private:
  std::string full(const std::string& path) const { return prefix_ + path; }
  Server& server_;
  std::string prefix_;
  std::string tag_;
  std::set<std::string>* streamed_paths_;
};

}  // namespace abacor::http
