#pragma once
// Request guards run before routing, in this order:
//  1. Host allow-list: only 127.0.0.1:PORT, localhost:PORT and [::1]:PORT,
//     so that a DNS-rebound name pointing at loopback cannot read the API.
//  2. Access token (only when the service has one: the desktop
//     application's): every request carries it, as the cookie ACCESS_COOKIE
//     or as "Authorization: Bearer <token>", compared in constant time;
//     otherwise 401 with a Chinese detail. Open without it: the health
//     probe and GET/HEAD outside /api/ (the static user interface, which
//     holds no data, and the window's one-time login address), so that a
//     window without the cookie still shows the page and its message.
//  3. Origin check: a request with a method other than GET/HEAD/OPTIONS that
//     carries an Origin header must come from the service's own origin; a
//     page of another site could otherwise post forms to the loopback port.
//  4. Read-only guard: on a read-only instance, state-changing methods are
//     refused outside the allowed path prefixes.
//  5. Request shape: a path holding a NUL byte (sent encoded) is refused
//     with 400; a body bound for a route that reads it whole is refused with
//     413 above MAX_JSON_BODY bytes (411 when its length is not given), so
//     that no request makes the service hold a large body in memory. Only
//     the upload routes, which stream their body to a file, take more.
// No cross-origin permission headers are ever sent.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr std::string_view ACCESS_COOKIE = "abacor_token";
inline constexpr std::string_view TOKEN_REQUIRED_MESSAGE =
    "需要访问令牌：请从 Abacor 桌面程序打开界面（托盘菜单「打开 Abacor」）；"
    "命令行或脚本访问请带上请求头 Authorization: Bearer <令牌>，令牌在数据目录的 service.token 文件中";
// Shorter tokens are refused when read: a guessable token guards nothing.
inline constexpr std::size_t MIN_TOKEN_CHARS = 16;

struct GuardConfig {
  int port = 0;
  bool read_only = false;
  const std::set<std::string>* streamed_paths = nullptr;  // routes that stream their body
  std::string_view access_token{};  // empty: no token asked for
};

// 64 hexadecimal characters from 32 bytes of OpenSSL's random generator.
// Throws std::runtime_error when the generator fails.
std::string generate_access_token();

// Equal texts; the time taken depends on the lengths only, never on where
// the texts differ.
bool secrets_equal(std::string_view a, std::string_view b);

// The token `req` carries: the Bearer credential of Authorization, else the
// ACCESS_COOKIE cookie, else "".
std::string presented_token(const Request& req);

// One-time login addresses for the browser window: a ticket is spent by its
// first use and lapses after TICKET_LIFETIME, so the address the window was
// opened with (kept in its history, seen in its command line) opens nothing
// afterwards. Thread-safe.
class WindowTickets {
 public:
  static constexpr std::chrono::seconds TICKET_LIFETIME{120};
  // A new ticket (64 hexadecimal characters).
  std::string issue();
  // True once for a ticket issued within its lifetime; it is spent then.
  bool redeem(std::string_view ticket);

 private:
  struct Ticket {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex_;
  std::vector<Ticket> tickets_;
};

// The refusal for `req` (status and detail), or nullopt when it may proceed.
struct Refusal {
  int status;
  std::string detail;
};
std::optional<Refusal> check_request(const Request& req, const GuardConfig& config);

}  // namespace abacor::http
