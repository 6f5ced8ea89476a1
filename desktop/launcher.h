#pragma once
// The desktop launcher: what the user double-clicks. It keeps one instance
// per data directory, runs the HTTP service on a free loopback port inside
// this process, waits until the service answers, opens the user interface
// in a browser's application window, keeps a tray icon and then holds the
// process so that the service and its agent go on working without a window.
// Every step is logged to "desktop.log" in the data directory; failures the
// user must know of are shown in a message box.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "abacor/util/time.h"
#include "platform.h"

namespace abacor::desktop {

inline constexpr std::string_view APP_NAME = "衡筹 Abacor";
inline constexpr std::string_view LOCK_FILE_NAME = "abacor.lock";
inline constexpr std::string_view DESKTOP_LOG_NAME = "desktop.log";
inline constexpr std::string_view SERVER_LOG_NAME = "server.log";
inline constexpr std::string_view PROFILE_DIR_NAME = "browser-profile";
// The access token of this start's service, owner-only; written anew at
// every start and removed at the end.
inline constexpr std::string_view TOKEN_FILE_NAME = "service.token";

// How long the launcher waits for things. The defaults are the product's;
// tests shorten them.
struct Timings {
  // Readiness wait of attempts 1, 2 and 3, each on a fresh port.
  std::array<std::chrono::milliseconds, 3> attempt_timeouts{
      std::chrono::seconds(40), std::chrono::seconds(20), std::chrono::seconds(20)};
  // After this long, an attempt whose service thread has ended, leaving
  // nothing listening on the port, ends early.
  std::chrono::milliseconds nobody_listens_after{std::chrono::seconds(5)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::milliseconds(300)};
  std::chrono::milliseconds probe_pause{std::chrono::milliseconds(200)};
};

// The HTTP service of one start attempt. run() is called on the attempt's
// own thread and returns when the service has stopped (or failed: it may
// throw); it reports its steps through `log`. stop() may be called from any
// thread, before or during run().
class Service {
 public:
  using Log = std::function<void(std::string_view)>;
  virtual ~Service() = default;
  virtual void run(int port, const Log& log) = 0;
  virtual void stop() = 0;
  // The access token file the service is to ask for; called before run().
  virtual void use_token_file(const std::filesystem::path&) {}
  // The path, from "/", that the window opens: a one-time login address
  // when the service asks for a token. Called once the service answers.
  virtual std::string window_path() { return "/"; }
};
using ServiceFactory = std::function<std::unique_ptr<Service>()>;

// The application's own HTTP service on 127.0.0.1.
std::unique_ptr<Service> make_app_service();

struct LauncherOptions {
  std::filesystem::path data_dir;
  // Folder holding "assets/icon.ico".
  std::filesystem::path resource_dir;
  Timings timings;
  ServiceFactory make_service = make_app_service;
  // Shows a message box; false when none could be shown.
  std::function<bool(const std::string& text)> show_box = [](const std::string& text) {
    return platform::show_error_box(std::string(APP_NAME), text);
  };
  // Keeps the process alive once the window is open; returns when the
  // launcher should end normally.
  std::function<void()> hold = platform::wait_for_interrupt;
  // What the tray's "退出" does after removing the icon: end the process at
  // once, skipping normal exit handling (so the lock file stays behind).
  std::function<void()> quit_now = [] { std::_Exit(0); };
};

class Launcher {
 public:
  explicit Launcher(LauncherOptions options);
  // Stops the tray and every service this launcher started, and waits a
  // short while for their threads. See abandoned_threads().
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The whole launch; returns the process exit code: 0 when another
  // instance runs or after the hold ends, 1 when the service never came up
  // or a step failed. The lock file is removed before it returns.
  int main();

  // Path of the lock file when this process now owns it; nullopt when
  // another live instance holds it. Stale lock files (empty, not a number,
  // an ended process, this very process) are removed first. Throws when the
  // data directory cannot be created or the lock cannot be written.
  std::optional<std::filesystem::path> claim_single_instance();
  // Removes the lock file; a missing one is no error.
  static void release_lock(const std::optional<std::filesystem::path>& path);

  // Writes `message` to standard output and appends it, timed, to
  // "desktop.log". Never throws; thread-safe (one write per call).
  void log(std::string_view message) const;
  // Shows the message box; when none can be shown the text goes to the log.
  void alert(const std::string& message) const;

  // Polls /api/health on 127.0.0.1:`port` (with this start's token) until
  // it answers 200 (true), or
  // until `timeout` passes or, past the cut-off time, nothing listens on the
  // port and `service_ended` says the service thread is gone (false,
  // logged). A service still opening a large store is not cut off early.
  bool wait_ready(int port, std::chrono::milliseconds timeout,
                  const std::function<bool()>& service_ended = [] { return true; }) const;

  // First browser that exists as a regular file, Edge before Chrome.
  std::optional<std::filesystem::path> find_browser() const;
  // Opens `url` in an application window; falls back to the default
  // handler. True when some window was opened.
  bool launch_app_window(const std::string& url) const;
  // Starts the tray icon; false when the system offers none.
  bool start_tray(const std::string& url);
  // What the tray icon carries: identifier, image, tooltip and menu.
  platform::TraySpec tray_spec(const std::string& url) const;
  // Tray, window, then hold until the hold ends. `url` is the service's
  // address; each window opens it through window_url().
  void open_window(const std::string& url);
  // `url` joined with the ready service's window path: a fresh one-time
  // login address each call when the service asks for a token.
  std::string window_url(const std::string& url) const;
  // Writes a new access token to TOKEN_FILE_NAME (owner-only) and returns
  // its path. Throws when it cannot be written.
  std::filesystem::path write_service_token();

  std::filesystem::path log_path() const;
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  // Service threads that had not ended when the launcher was destroyed.
  // The process must then end without running static destructors.
  static int abandoned_threads();

 private:
  struct Attempt;
  int start_service();

  LauncherOptions options_;
  std::string token_;  // this start's access token, once written
  std::filesystem::path token_file_;
  std::shared_ptr<Attempt> ready_;  // the attempt whose service answered
  std::vector<std::shared_ptr<Attempt>> attempts_;
  bool tray_started_ = false;
};

// The data directory the launcher uses: ABACOR_DATA_DIR when set and not
// empty, else "Abacor" in the per-user data folder, which is then written
// to ABACOR_DATA_DIR so that the service in this process uses it too.
std::filesystem::path settle_data_dir();

// Folder of the launcher's resources: the resource directory when
// packaged, the launcher's own source folder otherwise.
std::filesystem::path launcher_resource_dir();

// "YYYY-MM-DD HH:MM:SS message\n" in local time; a message of several
// lines keeps its lines, with the time in front of the first only.
std::string format_log_line(TimePoint when, std::string_view message);

// The failure as "kind: message", kind being the exception's type name.
std::string describe_exception(const std::exception& e);

// The browser's arguments for an application window on `url`.
std::vector<std::string> app_mode_arguments(const std::string& url,
                                            const std::filesystem::path& profile_dir);

// The whole program start: settle the data directory, redirect missing
// standard streams, run the launcher; an escaping failure is logged and
// shown and gives exit code 1.
int run_launcher();

}  // namespace abacor::desktop
