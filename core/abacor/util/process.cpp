/*
 * Runs child programs with all three standard streams piped, and offers helpers to locate programs
 * and to count processors and adjust threads. A POSIX and a Windows half implement the same
 * functions, chosen by the preprocessor. On POSIX the calling thread serves the pipes through
 * poll, then checks for the exit against the same deadline; on Windows three threads serve the
 * pipes while the caller waits for the process. Both halves close the parent's copies of the
 * child's pipe ends right after the start, because a reader sees the end of a stream only once
 * each writer has closed it.
 */
#include "abacor/util/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "abacor/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace abacor {

namespace fs = std::filesystem;

#ifndef _WIN32

namespace {

using Clock = std::chrono::steady_clock;

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno.
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::generic_category().message(err);
}

// Owns one descriptor, -1 meaning none, so reset may be called repeatedly. Copying is disabled
// because a second close could hit a number another thread has since been given.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Close-on-exec is set in the same call that creates the pipe; set later, a child started
// meanwhile by another thread could inherit an end and keep the stream open.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

// With blocking descriptors, a write larger than the room in the pipe would stop the loop from
// reading the child's output, and both sides could wait on each other.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// While the child's input is written, SIGPIPE (the child closed its end) is
// blocked in this thread and a SIGPIPE it raised is taken back afterwards, so
// the process-wide disposition is never touched.
class SigpipeGuard {
 public:
  // Notes whether a SIGPIPE was pending before this guard blocked it, so that the destructor
  // leaves that one for its owner.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // The signal must be consumed before the old mask returns, or unblocking would deliver it. The
  // zero time-out makes sigtimedwait return at once.
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// The negative pid addresses the whole group, whose id equals the child's pid because of the spawn
// attributes; the second call reaches the child even if it has moved to another group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

// Works in three steps: spawn, serve the pipes until all are closed, wait for the exit. The last
// two share one deadline, and running past it in either leads to the same kill-and-reap branch.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  // These owners close whatever was opened on each return path, including when only the first or
  // second pipe could be made.
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    result.error = errno_text("pipe", errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0, 1 and 2 do not carry close-on-exec, so they survive into the program
  // while the original pipe ends vanish.
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out also ends what it started;
  // default signal handling and no blocked signals, whatever this thread has.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child the leader of a new group numbered like its pid, which the later kills by
  // negative pid depend on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not change the strings; they point into argv,
  // and the list must end with a null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // If out_w or err_w stayed open here, the reads below would never reach the end of the stream;
  // if in_r did, writing to a child that is gone would not fail.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    result.error = errno_text(("cannot start " + argv[0]).c_str(), rc);
    return result;
  }
  result.started = true;
  set_nonblocking(in_w.fd);
  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);
  // With nothing to write, the child sees the end of its input at once.
  if (input.empty()) in_w.reset();

  // Counted from after the spawn, so the start itself does not use up the time-out.
  const auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  char buffer[65536];
  {
    SigpipeGuard guard;
    // Runs until all three pipes are closed, not until the child exits: a process it left behind
    // with an output still open keeps this going up to the deadline.
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast drops fractions, so 0.9 ms left counts as 0 and ends the run.
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      pollfd fds[3];
      Fd* owners[3];
      nfds_t n = 0;
      // Closed pipes get no slot, so positions shift: once in_w is closed, out_r moves to slot 0.
      // owners maps each slot back to its descriptor.
      for (Fd* f : {&in_w, &out_r, &err_r}) {
        if (f->fd < 0) continue;
        fds[n] = {f->fd, static_cast<short>(f == &in_w ? POLLOUT : POLLIN), 0};
        owners[n++] = f;
      }
      // The cap of 1000 ms keeps the value within an int for long time-outs; waking early only
      // recomputes what is left.
      const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        result.error = errno_text("poll", errno);
        result.timed_out = true;  // treated as a run cut short: the child is killed
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // Hang-up and error flags count too, not just the requested ones; the read or write that
        // follows then reports the closed pipe.
        if (fds[i].revents == 0) continue;
        Fd& f = *owners[i];
        if (&f == &in_w) {
          // A write may take only part: if 65536 of 100000 bytes fit, written becomes 65536 and
          // the next round offers the remaining 34464.
          const ssize_t k = ::write(f.fd, input.data() + written, input.size() - written);
          if (k > 0) written += static_cast<std::size_t>(k);
          // A child that closed its input makes the write fail, which just ends the writing and
          // records no error. EAGAIN and EINTR leave the pipe for the next round.
          if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) f.reset();
          continue;
        }
        // One read per round for each ready pipe, so a busy stream cannot keep the others from
        // being served.
        const ssize_t k = ::read(f.fd, buffer, sizeof buffer);
        if (k > 0) {
          (&f == &out_r ? result.out : result.err).append(buffer, static_cast<std::size_t>(k));
        } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          f.reset();
        }
      }
    }
  }
  // After a time-out or a poll failure some ends are still open; after a normal end these calls do
  // nothing.
  in_w.reset();
  out_r.reset();
  err_r.reset();

  // Its output is closed; it may still be running.
  int status = 0;
  // waitpid has no time-out of its own, so it is asked without blocking every 5 ms, which lets the
  // deadline still apply to a child that closed its output and runs on.
  while (!result.timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  if (result.timed_out) {
    kill_group(pid);
    // Waiting without a limit is acceptable after SIGKILL, which cannot be caught or ignored, and
    // it leaves no zombie. A signal to this thread only repeats the call.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Keeps the poll message when that failure, not the clock, cut the run short.
    if (result.error.empty()) {
      result.error = "timed out after " + std::to_string(timeout.count()) + " ms";
    }
    return result;
  }
  // What it started may still run in its group; none of it is waited for.
  ::kill(-pid, SIGKILL);
  // An end by signal leaves exit_code at -1 and is told in error instead.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.error = "ended by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry the execute permission too.
bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const std::string path = process_env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    // A missing separator makes the end the text's size: "/usr/bin:/bin" gives 0 to 8, then 9 to
    // 13, and start becomes 14, past the size, which stops the loop.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would name a program in whatever folder
    // the service was started from (the shell's "current folder" rule):
    // only absolute folders are searched.
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& s) {
  // MultiByteToWideChar fails for a length of zero, so empty text returns early. The first call
  // below only measures; the second fills the buffer.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string last_error_text(const char* what) {
  return std::string(what) + ": error " + std::to_string(GetLastError());
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must take the quoted path, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are held back because their meaning depends on what follows: they are literal
  // unless a quote comes next.
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the held backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Backslashes at the end come right before the closing quote, so they are doubled to keep it
  // from being escaped.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The security attributes make both ends inheritable, so the parent's end has to be taken back:
// the write end when the child reads (its input), else the read end.
bool make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return false;
  // Only the child's end is inherited.
  SetHandleInformation(child_reads ? write_end.h : read_end.h, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// ReadFile fails once the last write end is closed, which is the normal end of the loop.
void read_all(HANDLE h, std::string& into) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

}  // namespace

// Waits for the process rather than for its pipes, then ends the job, then joins the threads.
// Joining first could block past the time-out, since the readers finish only when every holder of
// the write ends is gone.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  Handle in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w, true) || !make_pipe(out_r, out_w, false) ||
      !make_pipe(err_r, err_w, false)) {
    result.error = last_error_text("CreatePipe");
    return result;
  }
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    // The program's name goes into the line as well, because the child reads its argument zero
    // from there.
    append_quoted(line, widen(argv[i]));
  }
  // Exactly the three pipe ends are inherited, nothing else of this process.
  HANDLE inherited[3] = {in_r.h, out_w.h, err_w.h};
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the buffer size needed. The attribute
  // added below keeps a pointer to inherited, so that array must live until the process is
  // created.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buffer(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    result.error = last_error_text("handle list");
    return result;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r.h;
  si.StartupInfo.hStdOutput = out_w.h;
  si.StartupInfo.hStdError = err_w.h;
  si.lpAttributeList = attrs;
  Handle job;
  job.h = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // The job is best effort: without one, a time-out still ends the child itself, but not what it
  // started.
  if (job.h) {
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  PROCESS_INFORMATION pi{};
  const std::wstring app = widen(argv[0]);
  // CreateProcessW may write into the command line, hence the mutable buffer. The child starts
  // suspended so that it joins the job before it can run and start others outside it.
  const BOOL created =
      CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                     nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (!created) {
    result.error = last_error_text(("cannot start " + argv[0]).c_str());
    return result;
  }
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  if (job.h) AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  result.started = true;

  // Writes at most 1 MiB at a time, which keeps each size within a DWORD. A failed write just ends
  // the loop, and closing in_w tells the child its input is complete.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 20));
      if (!WriteFile(in_w.h, input.data() + done, chunk, &n, nullptr)) break;
      done += n;
    }
    in_w.reset();
  });
  // Each reader appends to a string of its own, so no lock is needed; both strings are complete
  // only after the joins.
  std::thread out_reader([&] { read_all(out_r.h, result.out); });
  std::thread err_reader([&] { read_all(err_r.h, result.err); });

  const DWORD waited = WaitForSingleObject(process.h, static_cast<DWORD>(timeout.count()));
  // A failed wait is handled like a time-out, so the child never outlives this call unnoticed.
  if (waited != WAIT_OBJECT_0) {
    result.timed_out = true;
    result.error = "timed out after " + std::to_string(timeout.count()) + " ms";
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
    // TerminateProcess only starts the ending; this waits until it has happened.
    WaitForSingleObject(process.h, INFINITE);
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result.exit_code = static_cast<int>(code);
    // Whatever it started ends with it, so that the pipes close.
    if (job.h) TerminateJobObject(job.h, 0);
  }
  // The child and its job have ended, so their ends of the pipes are closed:
  // a writer the child never read from fails, and the readers see the end.
  writer.join();
  out_reader.join();
  err_reader.join();
  return result;
}

bool is_executable_file(const fs::path& path) {
  // Windows runs any regular file of an executable extension.
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const std::string path = process_env("PATH");
  std::string exts = process_env("PATHEXT");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  // The empty suffix comes first, so the name as given wins over name plus extension within a
  // folder; all suffixes are tried in one folder before the next.
  std::vector<std::string> suffixes{""};
  for (std::size_t s = 0; s <= exts.size();) {
    const std::size_t e = std::min(exts.find(';', s), exts.size());
    // Empty pieces are dropped, since they would only try the bare name again.
    if (e > s) suffixes.push_back(exts.substr(s, e - s));
    s = e + 1;
  }
  std::error_code ec;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(';', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || !path_from_utf8(dir).is_absolute()) continue;
    for (const std::string& suffix : suffixes) {
      const fs::path candidate = path_from_utf8(dir) / path_from_utf8(std::string(name) + suffix);
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

#endif

unsigned usable_cores() {
#ifdef _WIN32
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    unsigned n = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3.
    for (; process_mask != 0; process_mask &= process_mask - 1) ++n;
    return n;
  }
#elif defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  // Reached when the mask cannot be read. hardware_concurrency may return 0 when it does not know,
  // hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// steps matters only on Linux; Windows has one fixed level here, and other systems do nothing.
void lower_this_thread_priority([[maybe_unused]] int steps) {
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
  // Linux gives every thread a nice value of its own.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  // -1 is a valid nice value, so only errno, cleared beforehand, tells a failure apart. The result
  // stops at 19: 15 plus 10 gives 19.
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(19, now + steps));
#endif
}

void name_this_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
  // macOS lets a thread name only itself, so no thread is passed.
  pthread_setname_np(name);
#endif
}

}  // namespace abacor
