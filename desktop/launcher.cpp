/*
 * Runs the local HTTP service on a loopback port, opens a browser window on it and keeps a tray
 * icon, with one instance per data directory. run_launcher settles the data directory and the
 * output streams, then Launcher::main takes the lock, writes the token, starts the service and
 * opens the window. Each start attempt has its own thread, and launcher and thread share the
 * attempt so that either may outlive the other. The first attempt to answer the health probe
 * supplies the window's address. The destructor stops all attempts and counts the threads it had
 * to leave behind, which decides how the process ends.
 */
#include "launcher.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <httplib.h>

#include "abacor/api/app.h"
#include "abacor/http/guards.h"
#include "abacor/paths.h"
#include "abacor/util/owner_only.h"
#include "icon.h"
#include "utf8.h"

namespace abacor::desktop {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view ALREADY_RUNNING_HINT =
    "如果看不到窗口，请检查任务栏右下角的托盘图标，或先结束 Abacor.exe 进程后重试。";

// Appends one line to the log. Used by service threads too, which may
// outlive the launcher object, so it takes everything it needs by value.
void append_log(const fs::path& data_dir, std::string_view message) noexcept {
  // The function is noexcept and is called from service threads, so an exception that got past
  // this block would end the process.
  try {
    std::string console(message);
    console += '\n';
    // The console gets the bare message, the file the same text with a time stamp.
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    platform::append_file(data_dir / DESKTOP_LOG_NAME, format_log_line(now_utc(), message));
  } catch (...) {
    // The log is best effort; nothing a log failure could be reported to.
  }
}

// A text of nothing but spaces is emptied by the first erase, and the second then has nothing left
// to remove. " 42\n" becomes "42".
std::string trim(std::string s) {
  const char* space = " \t\r\n\f\v";
  s.erase(0, s.find_first_not_of(space));
  const auto last = s.find_last_not_of(space);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

// nullopt means that the file could not be opened or read; an empty file gives an empty text.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The process id a lock file names: 0 for an empty text or one that is not
// a whole number. Numbers too large for any process id saturate.
long lock_pid(const std::string& text) {
  const std::string t = trim(text);
  std::size_t i = 0;
  bool negative = false;
  // One sign is accepted, and a sign with nothing after it gives 0. "+42" gives 42, "4x" gives 0,
  // and "-7" gives -7, which the caller rejects because it asks for an id above 0.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return 0;
  long long value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    // Digits beyond the thirteenth significant one are still checked but no longer added, so a
    // text of any length cannot overflow the value.
    if (value < 1'000'000'000'000LL) value = value * 10 + (t[i] - '0');
  }
  // A long has 32 bits on Windows.
  value = std::min<long long>(value, std::numeric_limits<long>::max());
  return static_cast<long>(negative ? -value : value);
}

// Whole seconds are written without decimals ("40"), shorter waits in
// seconds with up to three decimals ("0.25").
std::string seconds_text(milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 and dropping the first digit keeps the leading zeros: 1050 ms gives "1." and
  // "050", trimmed to "1.05". The remainder is not 0 here, so the trimming stops before the point.
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Meant for reading in the log: parts that contain spaces are not quoted.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// run occupies the service thread while stop and window_path are called from others, so the mutex
// guards app_ and stopped_ between them.
class AppService : public Service {
 public:
  void run(int port, const Log& log) override {
    log("导入应用模块…");
    {
      // stop may come before the app exists. The flag is tested and the app created under one
      // lock, so either run sees the flag and returns, or stop finds an app to stop.
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      app_ = std::make_unique<api::App>(api::AppOptions{token_file_});
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    log("HTTP 服务启动：http://" + address + "/");
    // Outside the lock, because serve blocks for the service's whole life and stop needs the mutex
    // to end it. app_ is set once and not reset, so it stays valid here.
    app_->start("127.0.0.1", port);
    app_->serve();
    log("HTTP 服务已退出（" + address + "）");
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (app_) app_->stop();
  }

  // Takes no lock, so it must be called before the thread that executes run is started.
  void use_token_file(const fs::path& file) override { token_file_ = file; }

  std::string window_path() override {
    std::lock_guard lock(mutex_);
    // Before the app exists there is no login path to hand out, so the plain root is answered.
    return app_ ? app_->window_login_path() : "/";
  }

 private:
  fs::path token_file_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<api::App> app_;
};

// Kept outside the launcher because it is read after the launcher has been destroyed.
std::atomic<int> abandoned{0};

}  // namespace

// Owned jointly by the launcher's list and the thread's closure, so a detached thread still has
// its service. `done` is the last thing the thread sets, after run has returned or thrown.
struct Launcher::Attempt {
  std::unique_ptr<Service> service;
  std::thread thread;
  std::atomic<bool> done{false};
};

std::unique_ptr<Service> make_app_service() { return std::make_unique<AppService>(); }

Launcher::Launcher(LauncherOptions options) : options_(std::move(options)) {}

Launcher::~Launcher() {
  // The tray goes first because its menu entry for opening the window uses this object.
  if (tray_started_) platform::stop_tray();
  // All are asked to stop before the first is waited for, so they wind down side by side.
  for (const auto& a : attempts_) a->service->stop();
  // A service that is still opening its store when asked to stop may take a
  // moment; one that hangs is left behind rather than holding the exit.
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  // The five seconds are one budget for all attempts together, not for each.
  for (const auto& a : attempts_) {
    while (!a->done && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (a->done) {
      // The thread has nothing left to do but release its captures, so this returns almost at
      // once. The other branch must detach, since destroying a joinable thread terminates the
      // process.
      a->thread.join();
    } else {
      a->thread.detach();
      ++abandoned;
    }
  }
}

int Launcher::abandoned_threads() { return abandoned.load(); }

fs::path Launcher::log_path() const { return options_.data_dir / DESKTOP_LOG_NAME; }

void Launcher::log(std::string_view message) const { append_log(options_.data_dir, message); }

// A message is not lost when no box can be shown: a missing show_box, one that answers false and
// one that throws all lead to the log.
void Launcher::alert(const std::string& message) const {
  bool shown = false;
  try {
    shown = options_.show_box && options_.show_box(message);
  } catch (...) {
  }
  if (!shown) log(message);
}

// Answers the lock's path when this process may run, and nullopt when another instance holds the
// lock or wins the race for it. Only Liveness::ended marks another process as gone; any other
// answer counts as running, so the lock is left alone.
std::optional<fs::path> Launcher::claim_single_instance() {
  fs::create_directories(options_.data_dir);
  const fs::path lock = options_.data_dir / LOCK_FILE_NAME;
  std::error_code ec;
  if (fs::exists(lock, ec)) {
    // An unreadable, empty or garbled lock gives 0 and is removed as stale.
    const long pid = lock_pid(read_text(lock).value_or(""));
    // A lock naming this very process is stale: a launcher that died left
    // it, and the system gave its id to us (common where process ids are
    // handed out afresh per container).
    if (pid > 0 && pid != platform::current_process_id() &&
        platform::process_liveness(pid) != platform::Liveness::ended) {
      return std::nullopt;
    }
    fs::remove(lock, ec);
  }
  // The lock appears with its content in one step, so a racing launcher
  // never reads an empty lock and takes it for stale.
  const long self = platform::current_process_id();
  // The process id in the name keeps racing launchers from writing to each other's draft.
  const fs::path draft = options_.data_dir / (std::string(LOCK_FILE_NAME) + "." + std::to_string(self));
  {
    std::ofstream out(draft, std::ios::binary | std::ios::trunc);
    out << self;
    // Closing flushes the id to the file, so a failed write is noticed before the draft is moved
    // into place.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(draft));
  }
  // False means that a lock is there again: another launcher was faster between the removal above
  // and this move.
  if (!platform::move_if_absent(draft, lock)) return std::nullopt;
  return lock;
}

// Failure to remove is ignored, since the next launcher judges a leftover lock by the process id
// in it.
void Launcher::release_lock(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// Polls the health address until it answers 200 or the time is up. Each failed probe replaces
// last_error, so the log names the most recent cause only.
bool Launcher::wait_ready(int port, milliseconds timeout,
                          const std::function<bool()>& service_ended) const {
  const Timings& t = options_.timings;
  const auto began = steady_clock::now();
  const auto deadline = began + timeout;
  httplib::Client client("127.0.0.1", port);
  // httplib takes a timeout as whole seconds plus microseconds: 1500 ms becomes 1 and 500000.
  const auto secs = [](milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d); };
  const auto micros = [](milliseconds d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d % std::chrono::seconds(1));
  };
  client.set_connection_timeout(secs(t.probe_timeout).count(), micros(t.probe_timeout).count());
  client.set_read_timeout(secs(t.probe_timeout).count(), micros(t.probe_timeout).count());
  client.set_write_timeout(secs(t.probe_timeout).count(), micros(t.probe_timeout).count());
  if (!token_.empty()) client.set_bearer_token_auth(token_);
  std::string last_error;
  while (steady_clock::now() < deadline) {
    const auto r = client.Get("/api/health");
    if (r && r->status == 200) return true;
    last_error = r ? "HTTPStatusError: HTTP " + std::to_string(r->status)
                   : "ConnectError: " + httplib::to_string(r.error());
    // Gives up early only if three things hold: the grace time has passed, the service thread has
    // ended and nothing listens on the port. A slow start fails the second test and keeps its full
    // timeout.
    if (steady_clock::now() - began > t.nobody_listens_after && service_ended() &&
        !platform::loopback_port_listening(port, t.connect_timeout)) {
      log("端口 " + std::to_string(port) + " 无人监听，服务线程可能已崩溃");
      break;
    }
    std::this_thread::sleep_for(t.probe_pause);
  }
  log("等待服务就绪失败（" + seconds_text(timeout) + "s）：" + last_error);
  return false;
}

// Answers the port of the first attempt that becomes ready, or 0 after three failures. Each
// attempt takes a new port, because one found free may be taken before the service binds it.
// Failed attempts stay in the list for the destructor to stop.
int Launcher::start_service() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int candidate = platform::free_loopback_port();
    log("第 " + std::to_string(attempt) + " 次尝试，分配端口 " + std::to_string(candidate) + "…");
    auto a = std::make_shared<Attempt>();
    a->service = options_.make_service();
    // Must precede the thread's start, as the service reads the file name without a lock.
    if (!token_file_.empty()) a->service->use_token_file(token_file_);
    const fs::path data_dir = options_.data_dir;
    // Captures the attempt and a copy of the directory but not `this`, since the thread may
    // outlive the launcher.
    a->thread = std::thread([a, candidate, data_dir] {
      const Service::Log log = [&data_dir](std::string_view m) { append_log(data_dir, m); };
      try {
        a->service->run(candidate, log);
      } catch (const std::exception& e) {
        log("后端服务异常：" + describe_exception(e));
      } catch (...) {
        log("后端服务异常：unknown failure");
      }
      // Reached after exceptions too; wait_ready and the destructor both rely on it to know that
      // the thread has ended.
      a->done = true;
    });
    attempts_.push_back(a);
    // The start-up hook runs before the service listens and may take a
    // while on a large store; only a service thread that has ended counts
    // as crashed.
    const auto ended = [a] { return a->done.load(); };
    // Attempts count from 1 and the timeouts from 0, so the list needs one entry for each of the
    // three attempts.
    if (wait_ready(candidate, options_.timings.attempt_timeouts[attempt - 1], ended)) {
      ready_ = a;
      return candidate;
    }
    log("端口 " + std::to_string(candidate) + " 启动失败，换端口重试。");
  }
  return 0;
}

// Answers 0 when the window was opened or another instance already runs, and 1 when the start
// failed.
int Launcher::main() {
  log("=== Abacor 启动 ===");
  const auto lock = claim_single_instance();
  if (!lock) {
    log("检测到已有实例在运行，退出。");
    // The other instance may have ended and removed its lock in the meantime; the message then
    // shows "?" for its id.
    const auto text = read_text(options_.data_dir / LOCK_FILE_NAME);
    const std::string existing = text ? trim(*text) : "?";
    alert("Abacor 已在运行（进程 " + existing + "）。\n\n" + std::string(ALREADY_RUNNING_HINT));
    return 0;
  }
  // Holds references because token_file_ is still empty at this point and is filled in by
  // write_service_token; a copy would leave the token file behind. It is created after the check
  // above, so the early return does not remove the other instance's lock.
  struct ReleaseAtExit {
    const std::optional<fs::path>& path;
    const fs::path& token_file;
    ~ReleaseAtExit() {
      release_lock(path);
      std::error_code ec;
      if (!token_file.empty()) fs::remove(token_file, ec);
    }
  } release{lock, token_file_};

  try {
    // Comes before the service starts: start_service hands the file to the service and wait_ready
    // sends the token with its probes.
    write_service_token();
    const int port = start_service();
    if (port == 0) {
      log("多次尝试后后端服务仍未就绪。");
      alert("后端服务启动失败。\n\n详细日志：\n" + utf8_text(log_path()) +
            "\n\n常见原因：安全软件拦截、端口被占用。");
      return 1;
    }
    log("后端服务就绪（端口 " + std::to_string(port) + "），打开界面…");
    open_window("http://127.0.0.1:" + std::to_string(port) + "/");
    return 0;
  } catch (const std::exception& e) {
    const std::string what = describe_exception(e);
    log("启动失败：" + what);
    alert("启动失败：\n\n" + what);
    return 1;
  }
}

// The order of the platform's list decides; a path that cannot be examined counts as absent.
std::optional<fs::path> Launcher::find_browser() const {
  for (const fs::path& candidate : platform::browser_candidates()) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// True when an app window or an ordinary tab was opened. Without a suitable browser it answers
// false at once and leaves the default browser to the caller; after a failed launch it tries the
// default handler itself.
bool Launcher::launch_app_window(const std::string& url) const {
  const auto browser = find_browser();
  if (!browser) {
    log("未找到 Edge / Chrome");
    return false;
  }
  const fs::path profile = options_.data_dir / PROFILE_DIR_NAME;
  std::error_code ec;
  fs::create_directories(profile, ec);
  // Left behind by a browser that ended abruptly, they would make the next
  // browser hand the window to a process that no longer exists.
  for (const char* name : {"SingletonLock", "lockfile"}) fs::remove(profile / name, ec);

  const std::vector<std::string> args = app_mode_arguments(url, profile);
  try {
    const long pid = platform::start_detached(*browser, args);
    log("已用 " + utf8_text(browser->filename()) + " 应用模式打开窗口（pid=" + std::to_string(pid) + "）");
    return true;
  } catch (const std::exception& e) {
    // Built for the log only. With the browser at index 0, index 1 is the --app= argument that
    // carries the address.
    std::vector<std::string> command{utf8_text(*browser)};
    command.insert(command.end(), args.begin(), args.end());
    // The one-time ticket stays out of the log.
    command[1] = command[1].substr(0, command[1].find('?'));
    log("应用模式启动失败：" + describe_exception(e));
    log("命令：" + join(command));
  }
  if (const auto error = platform::open_with_default_handler(url)) {
    log("默认浏览器也失败：" + *error);
    return false;
  }
  log("已用默认浏览器打开（普通标签页）");
  return true;
}

// The members are set after the file is written, so a failed write leaves both empty. The line end
// belongs to the file only, not to the token that the probes send.
fs::path Launcher::write_service_token() {
  const std::string token = http::generate_access_token();
  const fs::path file = options_.data_dir / TOKEN_FILE_NAME;
  replace_owner_only_file(file, token + "\n");
  token_ = token;
  token_file_ = file;
  return file;
}

// Asks the service for a path on every call, so a result should be used once and not kept.
// Trailing slashes are dropped because the path brings its own: a base ending in "/" and the path
// "/" give a single slash. Before a service is ready the address is returned unchanged.
std::string Launcher::window_url(const std::string& url) const {
  if (!ready_) return url;
  std::string path = ready_->service->window_path();
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// The first entry's action captures this launcher, so the tray must be stopped before the launcher
// is destroyed.
platform::TraySpec Launcher::tray_spec(const std::string& url) const {
  platform::TraySpec spec;
  spec.id = "abacor";
  spec.tooltip = std::string(APP_NAME);
  spec.icon_file = options_.resource_dir / "assets" / "icon.ico";
  spec.drawn_icon = draw_tray_icon();
  spec.items.push_back({"打开 Abacor",
                        [this, url] {
                          // A new one-time address each time: the last one is spent.
                          if (!launch_app_window(window_url(url))) {
                            platform::open_in_default_browser(window_url(url));
                          }
                        },
                        true});
  spec.items.push_back({"", nullptr, false});
  // Holds its own copy of quit_now and does not touch the launcher. The tray is stopped before the
  // quit function is called.
  spec.items.push_back({"退出",
                        [quit = options_.quit_now] {
                          platform::stop_tray();
                          quit();
                        },
                        false});
  return spec;
}

// A running tray is not started twice, while a failed start is tried again on the next call.
bool Launcher::start_tray(const std::string& url) {
  if (!tray_started_) tray_started_ = platform::start_tray(tray_spec(url));
  return tray_started_;
}

// A tray that fails to start is logged and does not keep the window from opening.
void Launcher::open_window(const std::string& url) {
  log(std::string("托盘图标：") + (start_tray(url) ? "已启动" : "不可用"));
  if (launch_app_window(window_url(url))) {
    log("窗口已打开。关闭窗口后程序仍在托盘运行，右键托盘可重新打开。");
  } else {
    log("应用模式不可用，改用默认浏览器。");
    // Asks for a new address, as the one passed to the failed attempt may be spent.
    platform::open_in_default_browser(window_url(url));
  }
  // main releases the lock and removes the token file once this returns, so hold is what keeps the
  // instance claimed while the window is in use.
  if (options_.hold) options_.hold();
}

// The address must stay the first element: launch_app_window cuts the query off that position
// before it logs the command.
std::vector<std::string> app_mode_arguments(const std::string& url, const fs::path& profile_dir) {
  return {"--app=" + url,
          "--user-data-dir=" + utf8_text(profile_dir),
          "--window-size=1440,900",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-features=Translate"};
}

std::string format_log_line(TimePoint when, std::string_view message) {
  // The stamp is in local time. The conversions below fill a buffer of the caller's, which matters
  // because several threads may log at once; the Windows form takes its arguments in the opposite
  // order.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string describe_exception(const std::exception& e) {
  // typeid on the reference gives the type that was thrown, not the base class it was caught as,
  // so a runtime_error is named as such.
  const char* raw = typeid(e).name();
  std::string kind = raw;
#if defined(__GNUC__)
  int status = 0;
  // The readable name is allocated with malloc and has to be freed here; when it cannot be made,
  // the raw name stays.
  if (char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status)) {
    kind = readable;
    std::free(readable);
  }
#endif
  return kind + ": " + e.what();
}

// A variable that is set and not empty wins. Otherwise the default is written back to the
// environment, so that code reading the variable later in this process finds the same directory.
// Changing the environment is a reason to call this before other threads start.
fs::path settle_data_dir() {
#if defined(_WIN32)
  if (const wchar_t* set = _wgetenv(L"ABACOR_DATA_DIR"); set && *set) return fs::path(set);
#else
  if (const char* set = std::getenv("ABACOR_DATA_DIR"); set && *set) return fs::path(set);
#endif
  const fs::path dir = user_data_root() / std::string(APP_DIR_NAME);
#if defined(_WIN32)
  _wputenv_s(L"ABACOR_DATA_DIR", dir.wstring().c_str());
#else
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
#endif
  return dir;
}

// tray_spec looks for assets/icon.ico below this directory.
fs::path launcher_resource_dir() {
  return is_frozen() ? project_root() : project_root() / "desktop";
}

int run_launcher() {
  const fs::path data_dir = settle_data_dir();
  std::error_code ec;
  // server.log lives in the data directory; on a first start it must exist
  // before the streams can be pointed there.
  fs::create_directories(data_dir, ec);
  platform::redirect_missing_streams(data_dir / SERVER_LOG_NAME);
  platform::prepare_for_interrupts();

  int code = 1;
  {
    // The launcher lives in an inner block so that its destructor has run, and counted the threads
    // left behind, before the count is read below.
    LauncherOptions options;
    options.data_dir = data_dir;
    options.resource_dir = launcher_resource_dir();
    Launcher launcher(std::move(options));
    // main handles failures of the start itself; this catches what is thrown before that, such as
    // a lock that cannot be written.
    try {
      code = launcher.main();
    } catch (const std::exception& e) {
      const std::string what = describe_exception(e);
      launcher.log("未捕获异常：" + what);
      launcher.alert("程序异常退出：\n\n" + what);
      code = 1;
    }
  }
  if (Launcher::abandoned_threads() > 0) {
    // A service thread still runs; tearing down the process's static state
    // under it is unsafe, so end here.
    std::fflush(stdout);
    // _Exit runs no static destructors and need not write out buffered output, so both streams are
    // flushed by hand.
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace abacor::desktop
