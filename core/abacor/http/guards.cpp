#include "abacor/http/guards.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "abacor/util/text.h"

namespace abacor::http {

namespace {


bool is_safe_method(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool allowed_host(const std::string& host, int port) {
  const std::string h = to_lower(host);
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p;
}

}  // namespace

bool read_only_from_env() {
  const char* v = std::getenv("ABACOR_READONLY");
  if (!v) return false;
  const std::string s = to_lower(trim(v));
  return s == "1" || s == "true" || s == "yes";
}

std::optional<Refusal> check_request(const httplib::Request& req, const GuardConfig& config) {
  if (!allowed_host(req.get_header_value("Host"), config.port)) {
    return Refusal{403, "Host not allowed"};
  }
  if (!is_safe_method(req.method) && req.has_header("Origin")) {
    const std::string origin = to_lower(req.get_header_value("Origin"));
    const std::string p = ":" + std::to_string(config.port);
    if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p &&
        origin != "http://[::1]" + p) {
      return Refusal{403, "Cross-origin request refused"};
    }
  }
  if (config.read_only && !is_safe_method(req.method)) {
    const bool allowed =
        std::any_of(std::begin(READONLY_ALLOWED_PATHS), std::end(READONLY_ALLOWED_PATHS),
                    [&](std::string_view prefix) { return req.path.rfind(prefix, 0) == 0; });
    if (!allowed) return Refusal{403, std::string(READ_ONLY_MESSAGE)};
  }
  return std::nullopt;
}

}  // namespace abacor::http
