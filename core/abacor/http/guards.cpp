/*
 * Decides from a request's path, method and headers whether it may proceed, without touching its
 * body. The checks run in sequence and the first failure sets the status and message; nullopt
 * means that all of them passed. GET, HEAD and OPTIONS skip the origin, read-only and body length
 * checks, so handlers for those methods must not change state.
 */
#include "abacor/http/guards.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "abacor/util/text.h"

namespace abacor::http {

namespace {

// `text` is prefix + one of the loopback names + ":" + port. (Compared piece
// by piece: GCC 12 warns falsely about "literal" + std::string here.)
bool is_loopback_authority(std::string_view text, std::string_view prefix, int port) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  const std::string port_text = std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The exact length comes first: it keeps the index in bounds and leaves no room for text
    // between name and port. For port 8080, "localhost:8080" has 9 + 1 + 4 = 14 characters.
    if (text.size() == name.size() + 1 + port_text.size() && text.starts_with(name) &&
        text[name.size()] == ':' && text.ends_with(port_text)) {
      return true;
    }
  }
  return false;
}

bool is_safe_method(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool allowed_host(const std::string& host, int port) {
  const std::string h = to_lower(host);
  return is_loopback_authority(h, "", port);
}

}  // namespace

bool read_only_from_env() {
  const char* v = std::getenv("ABACOR_READONLY");
  if (!v) return false;
  const std::string s = to_lower(trim(v));
  return s == "1" || s == "true" || s == "yes";
}

std::optional<Refusal> check_request(const Request& req, const GuardConfig& config) {
  if (req.path.find('\0') != std::string::npos) return Refusal{400, "Bad Request"};
  // A missing Host header reads as an empty string, which matches no loopback name and is refused.
  if (!allowed_host(req.get_header_value("Host"), config.port)) {
    return Refusal{403, "Host not allowed"};
  }
  // Without an Origin header the request passes this check.
  if (!is_safe_method(req.method) && req.has_header("Origin")) {
    const std::string origin = to_lower(req.get_header_value("Origin"));
    if (!is_loopback_authority(origin, "http://", config.port)) {
      return Refusal{403, "Cross-origin request refused"};
    }
  }
  if (config.read_only && !is_safe_method(req.method)) {
    const bool allowed =
        std::any_of(std::begin(READONLY_ALLOWED_PATHS), std::end(READONLY_ALLOWED_PATHS),
                    [&](std::string_view prefix) { return req.path.rfind(prefix, 0) == 0; });
    if (!allowed) return Refusal{403, std::string(READ_ONLY_MESSAGE)};
  }
  const bool streamed = config.streamed_paths && config.streamed_paths->count(req.path) > 0;
  if (!streamed && !is_safe_method(req.method)) {
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      const auto value = std::strtoull(length.c_str(), nullptr, 10);
      // A length of 1048576 passes and 1048577 is refused. Any text over 10 characters is refused
      // too, whatever its value.
      if (length.size() > 10 || value > MAX_JSON_BODY) {
        return Refusal{413, "Request Entity Too Large"};
      }
    } else if (req.has_header("Transfer-Encoding")) {
      return Refusal{411, "Length Required"};
    }
  }
  return std::nullopt;
}

}  // namespace abacor::http
