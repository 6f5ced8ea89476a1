#pragma once
// Request guards run before routing, in this order:
//  1. Host allow-list: only 127.0.0.1:PORT, localhost:PORT and [::1]:PORT,
//     so that a DNS-rebound name pointing at loopback cannot read the API.
//  2. Origin check: a request with a method other than GET/HEAD/OPTIONS that
//     carries an Origin header must come from the service's own origin; a
//     page of another site could otherwise post forms to the loopback port.
//  3. Read-only guard: on a read-only instance, state-changing methods are
//     refused outside the allowed path prefixes.
//  4. Request shape: a path holding a NUL byte (sent encoded) is refused
//     with 400; a body bound for a route that reads it whole is refused with
//     413 above MAX_JSON_BODY bytes (411 when its length is not given), so
//     that no request makes the service hold a large body in memory. Only
//     the upload routes, which stream their body to a file, take more.
// No cross-origin permission headers are ever sent.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "abacor/http/message.h"

namespace abacor::http {

inline constexpr std::string_view READ_ONLY_MESSAGE = "演示实例为只读模式，修改类接口已禁用";
inline constexpr std::string_view READONLY_ALLOWED_PATHS[] = {"/api/optimize/analyze",
                                                              "/api/alerts/check"};

// True when ABACOR_READONLY, trimmed and lower-cased, is "1", "true" or "yes".
bool read_only_from_env();

// The largest body a JSON route reads; its settings and budgets are a few
// kilobytes.
inline constexpr std::size_t MAX_JSON_BODY = 1 << 20;

struct GuardConfig {
  int port = 0;
  bool read_only = false;
  const std::set<std::string>* streamed_paths = nullptr;  // routes that stream their body
};

// The refusal for `req` (status and detail), or nullopt when it may proceed.
struct Refusal {
  int status;
  std::string detail;
};
std::optional<Refusal> check_request(const Request& req, const GuardConfig& config);

}  // namespace abacor::http
