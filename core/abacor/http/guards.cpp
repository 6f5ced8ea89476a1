/*
 * Decides whether a request may proceed from its method, decoded path and headers, never touching
 * its body. check_request runs the checks in sequence and the first one that fails supplies the
 * refusal, so a wrong Host is answered before any token is compared. The token check takes what
 * presented_token finds and compares it through secrets_equal. WindowTickets draws its values from
 * the same generator and compares them the same way; its ticket list is the state kept between
 * calls, guarded by a mutex.
 */
#include "abacor/http/guards.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/rand.h>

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
    // The exact length is tested first, so indexing the colon stays in range and nothing can sit
    // between name and port: "localhost:8080" must be 9 + 1 + 4 = 14 characters.
    if (text.size() == name.size() + 1 + port_text.size() && text.starts_with(name) &&
        text[name.size()] == ':' && text.ends_with(port_text)) {
      return true;
    }
  }
  return false;
}

bool is_safe_method(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool allowed_host(const std::string& host, int port) {
  // The loopback names are compared in lower case. An absent Host arrives as "" and matches none
  // of them, so it is refused.
  const std::string h = to_lower(host);
  return is_loopback_authority(h, "", port);
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = std::min(header.find(';'), header.size());
    std::string_view pair = trim(header.substr(0, end));
    // The last pair has no ';', so the cut is capped at what is left: "a=1; b=2" loses 4
    // characters, then the remaining 4.
    header.remove_prefix(std::min(end + 1, header.size()));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
      return std::string(trim(pair.substr(eq + 1)));
    }
  }
  return {};
}

// Paths a service with a token serves without it.
bool open_without_token(const Request& req) {
  // OPTIONS counts as safe for the origin and read-only checks, yet still needs the token.
  if (!is_safe_method(req.method) || req.method == "OPTIONS") return false;
  return req.path == "/api/health" || !req.path.starts_with("/api/");
}

}  // namespace

std::string generate_access_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("无法生成访问令牌（系统随机数不可用）");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 becomes "a7".
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences accumulate, so one unequal byte leaves a bit set whatever follows.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Read through a volatile so the loop is not cut short at the first
  // difference.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string presented_token(const Request& req) {
  const std::string auth(trim(req.get_header_value("Authorization")));
  // A Bearer credential wins even when it is wrong; the cookie is then not tried.
  if (auth.size() > 7 && to_lower(auth.substr(0, 7)) == "bearer ") {
    return std::string(trim(std::string_view(auth).substr(7)));
  }
  for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it) {
    std::string value = cookie_value(it->second, ACCESS_COOKIE);
    if (!value.empty()) return value;
  }
  return {};
}

std::string WindowTickets::issue() {
  std::string value = generate_access_token();
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Tickets nobody redeemed are dropped here, which keeps the list from growing with each issue.
  std::erase_if(tickets_, [now](const Ticket& t) { return t.expires <= now; });
  tickets_.push_back({value, now + TICKET_LIFETIME});
  return value;
}

bool WindowTickets::redeem(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  bool found = false;
  // One pass removes lapsed tickets and the first match. `found` is captured by reference because
  // the algorithm may copy the predicate.
  std::erase_if(tickets_, [&](const Ticket& t) {
    if (t.expires <= now) return true;
    if (!found && secrets_equal(t.value, ticket)) {
      found = true;
      return true;
    }
    return false;
  });
  return found;
}

bool read_only_from_env() {
  const char* v = std::getenv("ABACOR_READONLY");
  if (!v) return false;
  const std::string s = to_lower(trim(v));
  return s == "1" || s == "true" || s == "yes";
}

std::optional<Refusal> check_request(const Request& req, const GuardConfig& config) {
  if (req.path.find('\0') != std::string::npos) return Refusal{400, "Bad Request"};
  if (!allowed_host(req.get_header_value("Host"), config.port)) {
    return Refusal{403, "Host not allowed"};
  }
  // An empty configured token skips this check. A request without a token presents "", whose
  // length differs, and gets 401.
  if (!config.access_token.empty() && !open_without_token(req) &&
      !secrets_equal(presented_token(req), config.access_token)) {
    return Refusal{401, std::string(TOKEN_REQUIRED_MESSAGE)};
  }
  // A request without Origin passes this check.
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
  // With no set configured, every route counts as reading its body whole.
  const bool streamed = config.streamed_paths && config.streamed_paths->count(req.path) > 0;
  if (!streamed && !is_safe_method(req.method)) {
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      const auto value = std::strtoull(length.c_str(), nullptr, 10);
      // Ten digits always fit in 64 bits; longer texts are refused whatever their value. 1048576
      // passes, 1048577 does not.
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
