#pragma once
// The application object: one HTTP service per process. Construction mounts
// the request guards, every API router in order, the health probe and, when
// the user interface is present, the static files. start() runs the start-up
// hook (store, stale runs, schedulers) and binds the loopback port; serve()
// blocks until stop() and then runs the shut-down hook.

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace abacor {
class CheckpointService;
class StoreKeeper;
}

namespace abacor::http {
class Server;
class WindowTickets;
}

namespace abacor::api {

// Creates and migrates the store, then fills what the catalogue derives from
// stored records (the sidebar vendor of connections). App::start runs it
// first, so every entry point of the service does.
void prepare_store();

// The cookie's attributes: sent to this host only with first-party
// requests, unreadable by scripts.
inline constexpr std::string_view ACCESS_COOKIE_ATTRIBUTES = "; Path=/; HttpOnly; SameSite=Strict";
// The window's one-time login address; its answer sets the cookie and sends
// the window on to "/".
inline constexpr std::string_view WINDOW_LOGIN_PATH = "/auth";

struct AppOptions {
  // A file holding the access token (trimmed, at least
  // http::MIN_TOKEN_CHARS characters). Empty: no token is asked for, as
  // for `abacor serve` without --token-file.
  std::filesystem::path token_file;
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Reads the token file (when given), runs the start-up hook, then binds
  // `host`:`port` (0 picks a free port). Returns the bound port. Throws when
  // the token cannot be read (Chinese), the hook fails or the port is taken;
  // then nothing listens.
  int start(const std::string& host, int port);
  // Accepts connections until stop(); then runs the shut-down hook once.
  void serve();
  // Thread-safe and idempotent; serve() returns soon after.
  void stop();

  int port() const { return port_; }
  bool read_only() const { return read_only_; }
  bool static_ok() const { return static_ok_; }
  // The address, from "/", that logs a browser window in once: with a
  // token, WINDOW_LOGIN_PATH with a fresh one-time ticket; without, "/".
  // Thread-safe.
  std::string window_login_path();

 private:
  void mount_guards();
  void mount_routers();
  void mount_window_login();
  void mount_static();
  void run_shutdown_hook();

  std::unique_ptr<http::Server> server_;
  std::unique_ptr<StoreKeeper> keeper_;  // from start() to the shut-down hook
  std::unique_ptr<CheckpointService> checkpoints_;  // likewise
  AppOptions options_;
  std::string access_token_;  // set by start() before the port is bound, read-only after
  std::unique_ptr<http::WindowTickets> tickets_;
  std::set<std::string> streamed_paths_;  // filled while mounting, read-only after
  std::atomic<int> port_{0};
  bool read_only_ = false;
  bool static_ok_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_{false};
};

}  // namespace abacor::api
