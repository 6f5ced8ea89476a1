/*
 * Adapts handlers that return JSON or throw HttpError to the request/response callbacks the server
 * runs, and registers them under the router's prefix. A returned value is sent with status 200,
 * while an HttpError is sent with its own status and its detail under "detail". Other exceptions
 * pass through to the server's run_handler, which replaces the response with a 500.
 */
#include "abacor/http/router.h"

namespace abacor::http {

namespace {

Server::Handler wrap(JsonHandler handler) {
  return [handler = std::move(handler)](const Request& req, Response& res) {
    try {
      // The handler runs before reply_json is entered, so when it throws, res holds nothing of a
      // 200 reply.
      reply_json(res, 200, handler(req));
    } catch (const HttpError& e) {
      reply_json(res, e.status, Json{{"detail", e.detail}});
    }
  };
}

}  // namespace

void reply_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

void Router::get(const std::string& path, JsonHandler handler) {
  server_.route("GET", full(path), wrap(std::move(handler)));
}
void Router::post(const std::string& path, JsonHandler handler) {
  server_.route("POST", full(path), wrap(std::move(handler)));
}
void Router::put(const std::string& path, JsonHandler handler) {
  server_.route("PUT", full(path), wrap(std::move(handler)));
}
void Router::patch(const std::string& path, JsonHandler handler) {
  server_.route("PATCH", full(path), wrap(std::move(handler)));
}
void Router::del(const std::string& path, JsonHandler handler) {
  server_.route("DELETE", full(path), wrap(std::move(handler)));
}

void Router::get_raw(const std::string& path, RawHandler handler) {
  server_.route("GET", full(path), [handler = std::move(handler)](const Request& req,
                                                                  Response& res) {
    try {
      handler(req, res);
    } catch (const HttpError& e) {
      // The handler may already have written to res; this replaces the status and content but does
      // not reset the whole response.
      reply_json(res, e.status, Json{{"detail", e.detail}});
    }
  });
}

void Router::post_stream(const std::string& path, StreamHandler handler) {
  // Stores the same prefixed pattern text that is registered below, regex groups included.
  if (streamed_paths_) streamed_paths_->insert(full(path));
  server_.route_stream("POST", full(path),
                       [handler = std::move(handler)](const Request& req, Response& res,
                                                      const BodyReader& reader) {
                 try {
                   reply_json(res, 200, handler(req, reader));
                 } catch (const HttpError& e) {
                   reply_json(res, e.status, Json{{"detail", e.detail}});
                 }
               });
}

}  // namespace abacor::http
