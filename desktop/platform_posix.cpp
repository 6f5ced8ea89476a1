// Linux and macOS. The tray lives in tray_appindicator.cpp (or tray_none.cpp
// when the build has no indicator library).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "browser_candidates.h"
#include "platform.h"

#include "abacor/util/process.h"

// Carries out the launcher's requests to the system with plain POSIX calls: descriptors, signals,
// sockets and child processes. Children start through spawn(), which gives them null streams and
// fresh signal settings; the caller then owes exactly one wait, paid by wait_blocking(), by
// wait_for_exit() or by a detached reaper thread. Interrupts work as a pair:
// prepare_for_interrupts() blocks them before other threads exist, and wait_for_interrupt() later
// takes them synchronously. The helpers keep no shared state of their own, but they do act on
// process-wide things such as the signal mask, the standard descriptors and the environment.
extern char** environ;

namespace abacor::desktop::platform {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both come back as an empty string, so callers test only
// empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

#ifdef __APPLE__
fs::path home_dir() {
  const std::string home = env("HOME");
  return home.empty() ? fs::path("/") : fs::path(home);
}
#endif

// Directories usually carry execute permission too, hence the regular-file test. stat() follows
// symbolic links, so a link to a program counts.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Takes the code as a parameter because posix_spawn() returns its error instead of setting errno.
std::system_error os_error(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

// Owns one descriptor and closes it on every way out, exceptions included. A negative value is
// accepted, so the result of a failed open() can be wrapped first and tested through get().
// Copying is disabled because two owners would close the same number twice, perhaps after it was
// reused.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write() may accept only part of the data, so the view shrinks by the amount taken until nothing
// is left. An interrupted call is repeated; on any other error false is returned with errno still
// set for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Spawns `program` with the null device as its standard streams, with the
// default signal mask and dispositions (the launcher blocks interrupts on
// its own threads, and children must not inherit that).
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, bool new_session) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, which must be complete before they are taken and must not
  // change until the spawn: growing it could move the strings. The list needs a null pointer at
  // its end.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The mask and the default set stored below take effect only because these two flags are set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  // A session of its own separates the child from the launcher's terminal, so Ctrl+C typed there
  // does not reach it.
  if (new_session) flags |= POSIX_SPAWN_SETSID;
#else
  (void)new_session;
#endif
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A signal that the parent ignores would stay ignored in the new program, so these three are put
  // back to their default action explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  // posix_spawn() does no PATH search, so `program` must already be a resolved path.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw os_error(rc, "cannot start " + program.string());
  return pid;
}

// Collects the child's exit status whenever it ends, so that no ended child
// lingers as a zombie for the life of the launcher.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Exit code of `pid` when it ends within `limit`, else nullopt (it is then
// left running and reaped in the background).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child killed by a signal is reported the way shells do it, as 128 plus the signal number:
    // signal 9 gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // -1 means that the wait itself failed. A result of 0, for a child still running, falls
    // through to the deadline check, so even a zero limit polls once.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      reap_in_background(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Has no time limit, which suits a dialog that stays open until the user answers it.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool has_display() {
#ifdef __APPLE__
  return true;
#else
  return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
#endif
}

// Port and address must be in network byte order. Port 0 is meant for bind(), where it lets the
// system choose.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

long current_process_id() { return static_cast<long>(::getpid()); }

Liveness process_liveness(long pid) {
  // kill() treats zero and negative numbers as process groups, so they must not get that far.
  if (pid <= 0) return Liveness::ended;
  // Without this check the narrowing cast below could name a different process: 4294967297 would
  // typically become 1.
  if (pid > INT_MAX) return Liveness::ended;  // no such process id exists here
  // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return Liveness::ended;
    if (errno == EPERM) return Liveness::running;  // exists, owned by someone else
    return Liveness::unknown;
  }
#ifdef __linux__
  // An ended process whose parent has not collected it still answers kill().
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The program name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the end. In "42 (a b) Z 1" the last ")" is at index 7 and the state letter at
    // index 9.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return Liveness::ended;
    }
  }
#endif
  return Liveness::running;
}

bool move_if_absent(const fs::path& source, const fs::path& target) {
  // Removes `source` on every way out, also when false is returned or an exception is thrown, so a
  // caller that wants to retry must write the file again.
  struct Cleanup {
    const fs::path& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{source};
  // link() fails when the target exists, whereas rename() would replace it. The new name appears
  // with its content already complete.
  if (::link(source.c_str(), target.c_str()) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) {
    throw os_error(err, "cannot create " + target.string());
  }
  // File systems without hard links: an exclusive create, filled at once.
  std::ifstream in(source, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // O_EXCL keeps the promise of the link: of several processes trying at once, only one creates
  // the file. Here the name is visible shortly before its content is.
  FdGuard fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    throw os_error(errno, "cannot create " + target.string());
  }
  if (!write_all(fd.get(), content)) throw os_error(errno, "cannot write " + target.string());
  return true;
}

bool append_file(const fs::path& path, std::string_view bytes) {
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  // O_APPEND makes each write land at the end as a whole, so lines of
  // several threads never interleave within a line.
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  // A short write counts as failure and is not continued, since a second write could land behind
  // another thread's line.
  return n == static_cast<ssize_t>(bytes.size());
}

void redirect_missing_streams(const fs::path& log_file) {
  // F_GETFD changes nothing and fails on a descriptor that is not open.
  const bool out_missing = ::fcntl(STDOUT_FILENO, F_GETFD) < 0;
  const bool err_missing = ::fcntl(STDERR_FILENO, F_GETFD) < 0;
  if (!out_missing && !err_missing) return;
  // open() returns the lowest free number. With input open and both outputs missing that is 1, so
  // the first dup2 does nothing, the second copies it to 2, and it stays open.
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The descriptor may itself have landed on 1 or 2; dup2 to the same
  // number is harmless, and the original is closed only when it is spare.
  if (out_missing) ::dup2(fd, STDOUT_FILENO);
  if (err_missing) ::dup2(fd, STDERR_FILENO);
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
  // Output to a file is normally buffered in blocks; line mode makes each line show up at once.
  // Standard error is unbuffered by default and needs no such call.
  if (out_missing) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

namespace {
sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void attach_parent_console() {}

void prepare_for_interrupts() {
  const sigset_t set = interrupt_signals();
  // Threads inherit the mask of the thread that creates them, which is why this has to come first.
  // Blocked signals stay pending until sigwait() fetches them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_interrupt() {
  const sigset_t set = interrupt_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// The signal goes to the process as a whole, so a thread in sigwait() can take it. If it is
// blocked everywhere and nobody waits, it stays pending and does not end the process.
void interrupt_self() { ::kill(::getpid(), SIGTERM); }

int free_loopback_port() {
  FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw os_error(errno, "socket");
  sockaddr_in addr = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw os_error(errno, "bind 127.0.0.1:0");
  }
  socklen_t len = sizeof addr;
  // Overwrites `addr` with the address actually bound, which now holds the chosen port. The guard
  // releases the port on return, so nothing reserves it for the caller.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw os_error(errno, "getsockname");
  }
  return ntohs(addr.sin_port);
}

bool loopback_port_listening(int port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect() returns at once and the waiting is done by poll(), which can
  // be limited.
  FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // The socket becomes writable when the connection is refused as well, so only SO_ERROR tells
  // success from failure.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

std::vector<fs::path> browser_candidates() {
  std::vector<fs::path> out;
#ifdef __APPLE__
  const char* bundles[] = {"Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                           "Google Chrome.app/Contents/MacOS/Google Chrome",
                           "Chromium.app/Contents/MacOS/Chromium"};
  // The browser is the outer loop, so an earlier entry found in the user's own folder still comes
  // before a later one found in the system folder.
  for (const char* b : bundles) {
    for (const fs::path& apps : {fs::path("/Applications"), home_dir() / "Applications"}) {
      if (is_executable_file(apps / b)) out.push_back(apps / b);
    }
  }
#else
  for (std::string_view name : POSIX_BROWSER_NAMES) {
    if (auto p = abacor::find_on_path(name)) out.push_back(*p);
  }
#endif
  return out;
}

long start_detached(const fs::path& program, const std::vector<std::string>& args) {
  const pid_t pid = spawn(program, args, true);
  // The id returned afterwards is only informative: the process may already have ended and been
  // collected.
  reap_in_background(pid);
  return static_cast<long>(pid);
}

std::optional<std::string> open_with_default_handler(const std::string& url) {
#ifdef __APPLE__
  const std::string tool = "open";
#else
  const std::string tool = "xdg-open";
#endif
  const auto program = abacor::find_on_path(tool);
  if (!program) return tool + " not found on PATH";
  pid_t pid = -1;
  try {
    pid = spawn(*program, {url}, true);
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  // xdg-open returns once the handler has been asked; some handlers keep it
  // in the foreground, which counts as success.
  const auto code = wait_for_exit(pid, std::chrono::seconds(5));
  // No code means that the tool was still running after five seconds. A failed wait gives -1 and
  // is reported as an error too.
  if (code && *code != 0) return tool + " exited with code " + std::to_string(*code);
  return std::nullopt;
}

void open_in_default_browser(const std::string& url) {
#ifdef __APPLE__
  const char* tools[] = {"open"};
#else
  const char* tools[] = {"x-www-browser", "sensible-browser", "xdg-open"};
#endif
  std::vector<fs::path> programs;
  // $BROWSER may name the user's choice first, as a colon-separated list.
  const std::string browser_env = env("BROWSER");
  std::size_t start = 0;
  while (start < browser_env.size()) {
    // Without a further colon find() returns npos, which min() turns into the length. For "a:/b/c"
    // the entries are "a" (0 to 1) and "/b/c" (2 to 6); start then becomes 7 and the loop ends.
    const std::size_t end = std::min(browser_env.find(':', start), browser_env.size());
    const std::string entry = browser_env.substr(start, end - start);
    if (!entry.empty()) {
      // An entry with a slash is taken as a path and checked directly; a bare name is looked up on
      // PATH.
      if (entry.find('/') != std::string::npos) {
        if (is_executable_file(entry)) programs.emplace_back(entry);
      } else if (auto p = abacor::find_on_path(entry)) {
        programs.push_back(*p);
      }
    }
    start = end + 1;
  }
  for (const char* t : tools) {
    if (auto p = abacor::find_on_path(t)) programs.push_back(*p);
  }
  for (const fs::path& program : programs) {
    try {
      start_detached(program, {url});
      // The first program that starts ends the search; whether it then manages to show the page is
      // not checked.
      return;
    } catch (const std::system_error&) {
    }
  }
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

std::size_t terminal_columns() {
  winsize size{};
  // ioctl() is reached only for a terminal, so redirected output gives 0.
  if (!stdout_is_terminal() || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool show_error_box(const std::string& title, const std::string& text) {
  if (!has_display()) return false;
#ifdef __APPLE__
  const std::optional<fs::path> osascript = find_on_path("osascript");
  if (!osascript) return false;
  const fs::path program = *osascript;
  // Title and text travel as arguments, never as script text.
  const std::vector<std::string> args{
      "-e", "on run argv",
      "-e", "display alert (item 1 of argv) message (item 2 of argv) as critical buttons {\"OK\"}",
      "-e", "end run", title, text};
#else
  fs::path program;
  std::vector<std::string> args;
  if (auto zenity = find_on_path("zenity")) {
    program = *zenity;
    // Without --no-markup, characters such as "<" and "&" in an error text would be read as
    // formatting.
    args = {"--error", "--no-markup", "--title=" + title, "--text=" + text};
  } else if (auto kdialog = find_on_path("kdialog")) {
    program = *kdialog;
    args = {"--title", title, "--error", text};
  } else if (auto xmessage = find_on_path("xmessage")) {
    program = *xmessage;
    // "OK:0" makes the button end the tool with code 0, which is what counts as a shown box below.
    args = {"-center", "-title", title, "-buttons", "OK:0", text};
  } else {
    return false;
  }
#endif
  try {
    // Blocks until the user closes the box. Any other exit code, such as that of a tool that could
    // not open the display, gives false, so the caller can report the text in another way.
    return wait_blocking(spawn(program, args, false)) == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace abacor::desktop::platform
