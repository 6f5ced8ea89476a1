// The launcher in-process: the lock, the readiness wait with shortened
// timings, the browser search and its fall-backs with fake programs on a
// temporary PATH, the log, the tray menu. No display: the tray is absent.

#include "launcher.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>

#include <httplib.h>

#include "abacor/paths.h"
#include "browser_candidates.h"
#include "desktop_support.h"

namespace abacor::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using abacor::testing::read_file;
using abacor::testing::TempEnv;
using abacor::testing::wait_for_record;
using abacor::testing::write_file;
using abacor::testing::write_recorder;
using abacor::testing::write_script;
using Clock = std::chrono::steady_clock;

// The fallback and tray tests hand this address over directly. Nothing has to listen there,
// because the programs that receive it only record it.
const std::string URL = "http://127.0.0.1:4321/";

// Leaves its port silent by throwing at once. The dead-service test expects the exception's type
// and text in desktop.log, so the message here and the pattern there must change together.
class FailingService : public Service {
 public:
  void run(int, const Log&) override { throw std::runtime_error("store is locked"); }
  void stop() override {}
};

// The application's service, after a start-up that outlasts the cut-off
// for a dead service (as opening a large store can).
class SlowService : public Service {
 public:
  void run(int port, const Log& log) override {
    // Must stay above the fixture's nobody_listens_after (300 ms) and, with the real start-up
    // added, below its first attempt timeout (4000 ms). Otherwise the test no longer covers a slow
    // but healthy start.
    std::this_thread::sleep_for(800ms);
    inner_->run(port, log);
  }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<Service> inner_ = make_app_service();
};

// Builds launcher options whose hooks replace whatever would show a box, block or end the process.
// A test adjusts options_ first and then constructs its Launcher from them.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = env_.dir() / "bin";
    fs::create_directories(bin_);
    // PATH holds this folder alone, so a browser installed on the machine cannot be found and
    // change a result.
    env_.set("PATH", bin_.string());
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    env_.set("BROWSER", std::nullopt);
    data_ = env_.dir() / "data";
    options_.data_dir = data_;
    options_.resource_dir = env_.dir() / "resources";
    // One entry for each attempt. The dead-service test relies on there being three and on the
    // values, which appear in the log as 4s, 10s and 10s.
    options_.timings.attempt_timeouts = {4000ms, 10000ms, 10000ms};
    options_.timings.nobody_listens_after = 300ms;
    options_.timings.probe_timeout = 200ms;
    options_.timings.connect_timeout = 100ms;
    options_.timings.probe_pause = 50ms;
    // Returning true reports the box as shown. With false the text goes to the log instead, which
    // would disturb tests that compare boxes_ and log lines.
    options_.show_box = [this](const std::string& text) {
      boxes_.push_back(text);
      return true;
    };
    // Returns at once, so main() runs on to its clean-up. A test that needs to look at the running
    // service replaces this hook.
    options_.hold = [] {};
    options_.quit_now = [this] { ++quits_; };
  }

  // Messages of desktop.log without their time stamps.
  std::vector<std::string> logged() const {
    // Anchored to the line start. Continuation lines of a multi-line message carry no stamp and
    // come back unchanged, as entries of their own.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> out;
    std::istringstream in(read_file(data_ / "desktop.log"));
    for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, stamp, ""));
    return out;
  }

  // Fails unless every pattern matches a logged line, in this order.
  void expect_logged_in_order(const std::vector<std::string>& patterns) const {
    const auto lines = logged();
    std::size_t at = 0;
    for (const auto& p : patterns) {
      // A pattern has to match the whole line. The full-width brackets in the messages are plain
      // characters to the regex, while ASCII brackets would form a group.
      const std::regex re(p);
      while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
      // A fatal assertion in a helper returns from the helper only, so the calling test carries on
      // with its remaining checks.
      ASSERT_LT(at, lines.size()) << "not logged (in order): " << p << "\nlog:\n"
                                  << read_file(data_ / "desktop.log");
      // Steps past the matched line so that it cannot serve two patterns: the 10s failure listed
      // twice in the dead-service test needs two separate lines.
      ++at;
    }
  }

  int count_logged(const std::string& pattern) const {
    // Whole-line matching applies here too, so a search for a fragment needs ".*" on both sides.
    const std::regex re(pattern);
    int n = 0;
    for (const auto& l : logged()) n += std::regex_match(l, re) ? 1 : 0;
    return n;
  }

  TempEnv env_;
  fs::path bin_;
  fs::path data_;
  LauncherOptions options_;
  std::vector<std::string> boxes_;
  int quits_ = 0;
};

// Gives the id of a process that has run and gone. The waitpid matters: until it is reaped, an
// ended child still occupies its id and would look like an existing process.
pid_t ended_process_id() {
  const pid_t pid = fork();
  // _exit leaves without running the exit handlers or flushing the output buffers copied from the
  // test program.
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Runs each lock content through a claim. A successful claim must replace the content with this
// process's id and be releasable; a refused one must leave the owner's file as it was.
TEST_F(LauncherTest, ClaimKeepsOutALiveOwnerAndClearsStaleLocks) {
  const fs::path lock = data_ / "abacor.lock";
  const std::string self = std::to_string(getpid());
  // The parent serves as a live owner, since it is a running process other than this one.
  const std::string parent = std::to_string(getppid());
  struct Case {
    std::optional<std::string> content;  // nullopt: no lock file
    bool claimed;
    const char* what;
  };
  // Blanks around a number are accepted, but "12abc" must not be read as 12. To kill() a negative
  // id such as -7 means a process group, and the twenty-digit value does not fit in 64 bits.
  const Case cases[] = {
      {std::nullopt, true, "no lock file"},
      {parent, false, "a running process"},
      {" " + parent + "\n", false, "a running process, with blanks"},
      {"garbage", true, "not a number"},
      {"12abc", true, "not a whole number"},
      {"", true, "empty"},
      {std::to_string(ended_process_id()), true, "an ended process"},
      {"-7", true, "a negative number"},
      {"99999999999999999999", true, "beyond any process id"},
      {self, true, "this very process (its id was reused)"},
  };
  for (const Case& c : cases) {
    // Removes the folder as well as the lock, so the case without a lock file also shows that
    // claiming creates the data directory.
    fs::remove_all(data_);
    if (c.content) write_file(lock, *c.content);
    Launcher launcher(options_);
    const auto claimed = launcher.claim_single_instance();
    EXPECT_EQ(claimed.has_value(), c.claimed) << c.what;
    if (claimed) {
      EXPECT_EQ(*claimed, lock);
      EXPECT_EQ(read_file(lock), self) << c.what;  // decimal id, no line end
      Launcher::release_lock(claimed);
      EXPECT_FALSE(fs::exists(lock));
      Launcher::release_lock(claimed);  // already gone: no error
    } else {
      // Compared with the original text, so even the blanks and the line end of the owner's file
      // must survive a refusal.
      EXPECT_EQ(read_file(lock), *c.content) << c.what;
    }
    // No draft is left beside the lock.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), claimed ? 0 : 1)
        << c.what;
  }
}

// Forks the racers first and then lets them all claim the same absent lock at once. Exactly one
// may win, and the file must name one of the children.
TEST_F(LauncherTest, OnlyOneOfManyRacingLaunchersWins) {
  constexpr int RACERS = 8;
  // The first pipe starts the racers, the second brings back one letter from each, and the third
  // holds them alive until it reaches end of file.
  int go[2], results[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(done), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < RACERS; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[1]);  // else the wait below never sees the end
      char c = 0;
      // Blocks until the parent has forked all the racers, so that the early ones get no head
      // start.
      if (read(go[0], &c, 1) != 1) _exit(2);
      bool won = false;
      try {
        // An exception during the claim leaves won at false and is reported as a loss, so the
        // parent still receives a letter from this child.
        won = Launcher(options_).claim_single_instance().has_value();
      } catch (...) {
      }
      c = won ? 'W' : 'L';
      if (write(results[1], &c, 1) != 1) _exit(2);
      // Winners stay alive until everyone has decided, as a launcher would.
      if (read(done[0], &c, 1) < 0) _exit(2);
      _exit(0);
    }
    children.push_back(pid);
  }
  // One byte for each racer: each reads exactly one, so eight bytes release all eight.
  const std::string start(RACERS, 'g');
  ASSERT_EQ(write(go[1], start.data(), start.size()), RACERS);
  int winners = 0;
  for (int i = 0; i < RACERS; ++i) {
    char c = 0;
    ASSERT_EQ(read(results[0], &c, 1), 1);
    winners += c == 'W';
  }
  EXPECT_EQ(winners, 1);
  const std::string owner = read_file(data_ / "abacor.lock");
  EXPECT_NE(std::find(children.begin(), children.end(), std::stoi(owner)), children.end()) << owner;
  // Closes the last write end, as each child closed its own copy. Their reads then return 0 and
  // they exit. Waiting for them before this close would hang.
  close(done[1]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  for (int fd : {go[0], go[1], results[0], results[1], done[0]}) close(fd);
}

TEST_F(LauncherTest, SecondInstanceNamesTheRunningProcessAndExitsZero) {
  const std::string parent = std::to_string(getppid());
  write_file(data_ / "abacor.lock", parent + "\n");
  int services = 0;
  // Counts the services made. It must stay at 0, because a second instance has to leave before it
  // creates one.
  options_.make_service = [&services] {
    ++services;
    return make_app_service();
  };
  EXPECT_EQ(Launcher(options_).main(), 0);
  EXPECT_EQ(services, 0);
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "Abacor 已在运行（进程 " + parent +
                        "）。\n\n如果看不到窗口，请检查任务栏右下角的托盘图标，或先结束 Abacor.exe "
                        "进程后重试。"}));
  expect_logged_in_order({"=== Abacor 启动 ===", "检测到已有实例在运行，退出。"});
  // The refused start must not remove or rewrite a lock that belongs to another process.
  EXPECT_EQ(read_file(data_ / "abacor.lock"), parent + "\n");
}

// Uses a service that throws at once to check that each of the three attempts is cut short, that
// the user sees one message box, and that the lock is released on failure too.
TEST_F(LauncherTest, DeadServiceEndsEachAttemptEarlyAndFailsInSeconds) {
  std::vector<Clock::time_point> began;
  options_.make_service = [&began]() -> std::unique_ptr<Service> {
    began.push_back(Clock::now());
    return std::make_unique<FailingService>();
  };
  const auto start = Clock::now();
  const int code = Launcher(options_).main();
  const auto total = Clock::now() - start;
  EXPECT_EQ(code, 1);
  ASSERT_EQ(began.size(), 3u);
  // Adds an end mark, so that began[i + 1] - began[i] also gives the length of the third attempt.
  began.push_back(Clock::now());
  for (int i = 0; i < 3; ++i) {
    // Each attempt ends soon after the cut-off time, long before its own
    // 4 or 10 seconds run out.
    const auto attempt = began[i + 1] - began[i];
    EXPECT_GE(attempt, 300ms) << "attempt " << i + 1;
    // Below the shortest attempt timeout of 4 s, so an attempt that merely ran out of time fails
    // here.
    EXPECT_LT(attempt, 3s) << "attempt " << i + 1;
  }
  // Three attempts of under 3 s each. Running out all the timeouts would take 4 + 10 + 10 = 24 s.
  EXPECT_LT(total, 9s);

  const std::string port = R"((\d+))";
  expect_logged_in_order({
      "=== Abacor 启动 ===",
      "第 1 次尝试，分配端口 \\d+…",
      "后端服务异常：std::runtime_error: store is locked",
      "端口 \\d+ 无人监听，服务线程可能已崩溃",
      "等待服务就绪失败（4s）：ConnectError: .+",
      "端口 \\d+ 启动失败，换端口重试。",
      "第 2 次尝试，分配端口 \\d+…",
      "等待服务就绪失败（10s）：ConnectError: .+",
      "第 3 次尝试，分配端口 \\d+…",
      "等待服务就绪失败（10s）：ConnectError: .+",
      "端口 \\d+ 启动失败，换端口重试。",
      "多次尝试后后端服务仍未就绪。",
  });
  // The ordered list names this line once; the count shows that all three attempts ended for this
  // reason.
  EXPECT_EQ(count_logged("端口 \\d+ 无人监听，服务线程可能已崩溃"), 3);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"后端服务启动失败。\n\n详细日志：\n" +
                                              (data_ / "desktop.log").string() +
                                              "\n\n常见原因：安全软件拦截、端口被占用。"}));
  EXPECT_FALSE(fs::exists(data_ / "abacor.lock"));
}

// The port stays silent for 800 ms, well past the 300 ms cut-off, yet the launcher must stay with
// its first attempt and make no second service.
TEST_F(LauncherTest, SlowStartIsNotTakenForACrash) {
  int made = 0;
  options_.make_service = [&made]() -> std::unique_ptr<Service> {
    ++made;
    return std::make_unique<SlowService>();
  };
  EXPECT_EQ(Launcher(options_).main(), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(count_logged(".*无人监听.*"), 0);
  expect_logged_in_order({"第 1 次尝试，分配端口 \\d+…", "后端服务就绪（端口 \\d+），打开界面…"});
}

TEST_F(LauncherTest, WaitReadyWaitsOutAServiceThatAnswersWithErrors) {
  httplib::Server server;
  // Atomic because the server's threads read it while the test changes it.
  std::atomic<int> status{503};
  server.Get("/api/health", [&status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("{}", "application/json");
  });
  // The system picks a free port, so the test cannot collide with another program.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  Launcher launcher(options_);

  const auto start = Clock::now();
  // An error status is not readiness, but it does prove that somebody listens. The wait must
  // therefore use its full 700 ms and not take the early exit for a dead service.
  EXPECT_FALSE(launcher.wait_ready(port, 700ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 700ms);
  // Generous, to allow for a slow machine and a last probe that is still running when the time is
  // up.
  EXPECT_LT(waited, 6s);
  EXPECT_EQ(logged().back(), "等待服务就绪失败（0.7s）：HTTPStatusError: HTTP 503");
  EXPECT_EQ(count_logged(".*无人监听.*"), 0);

  // The same launcher and port succeed once the status changes, so an earlier failed wait leaves
  // nothing behind that blocks a later one.
  status = 200;
  EXPECT_TRUE(launcher.wait_ready(port, 700ms));
  // Must come before the join, because listen_after_bind returns only once the server is stopped.
  server.stop();
  thread.join();
}

// Takes a whole run of main(): the first service fails, the second answers, stale browser locks
// are cleared and the window opens on the second port.
TEST_F(LauncherTest, RecoversOnAFreshPortAndOpensTheAppWindow) {
  const fs::path record = env_.dir() / "edge-args";
  write_recorder(bin_, "microsoft-edge", record);
  // Left behind by a browser that crashed; a dangling link must go as well.
  const fs::path profile = data_ / "browser-profile";
  fs::create_directories(profile);
  fs::create_symlink("host-12345", profile / "SingletonLock");
  write_file(profile / "lockfile", "");

  int made = 0;
  options_.make_service = [&made]() -> std::unique_ptr<Service> {
    // Only the first call gets the failing service; the second attempt gets the real one.
    if (made++ == 0) return std::make_unique<FailingService>();
    return make_app_service();
  };
  int health_status = 0;
  std::vector<std::string> browser_args;
  // Runs inside main() while the service is still up. The health request has to be made here,
  // since the service is no longer expected to answer after main() returns.
  options_.hold = [&] {
    // The hold is reached with the service answering and the window asked for.
    std::smatch m;
    int port = 0;
    for (const auto& line : logged()) {
      if (std::regex_match(line, m, std::regex("后端服务就绪（端口 (\\d+)），打开界面…"))) port = std::stoi(m[1]);
    }
    httplib::Client client("127.0.0.1", port);
    if (auto r = client.Get("/api/health")) health_status = r->status;
    // The browser is a separate process and may write its record after the launcher has logged the
    // start.
    browser_args = wait_for_record(record);
  };

  EXPECT_EQ(Launcher(options_).main(), 0);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(health_status, 200);
  EXPECT_TRUE(boxes_.empty());
  expect_logged_in_order({
      "第 1 次尝试，分配端口 \\d+…",
      "端口 \\d+ 启动失败，换端口重试。",
      "第 2 次尝试，分配端口 \\d+…",
      "导入应用模块…",
      "后端服务就绪（端口 \\d+），打开界面…",
      "托盘图标：不可用",
      "已用 microsoft-edge 应用模式打开窗口（pid=\\d+）",
      "窗口已打开。关闭窗口后程序仍在托盘运行，右键托盘可重新打开。",
  });
  std::smatch m;
  std::string ready_port;
  for (const auto& line : logged()) {
    if (std::regex_match(line, m, std::regex("后端服务就绪（端口 (\\d+)），打开界面…"))) ready_port = m[1];
  }
  ASSERT_EQ(browser_args.size(), 7u);
  const std::string login = "--app=http://127.0.0.1:" + ready_port + "/auth?ticket=";
  EXPECT_EQ(browser_args[1].rfind(login, 0), 0u) << browser_args[1];
  // Cuts off the ticket, which differs from run to run, so that the remaining arguments can be
  // compared exactly.
  browser_args[1] = browser_args[1].substr(0, login.size());
  EXPECT_EQ(browser_args,
            (std::vector<std::string>{"microsoft-edge", login, "--user-data-dir=" + profile.string(),
                                      "--window-size=1440,900", "--no-first-run",
                                      "--no-default-browser-check", "--disable-features=Translate"}));
  // symlink_status looks at the link itself. A plain exists() follows the link and would report a
  // dangling one as absent even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "SingletonLock")));
  EXPECT_FALSE(fs::exists(profile / "lockfile"));
  EXPECT_FALSE(fs::exists(data_ / "abacor.lock"));
}

TEST_F(LauncherTest, FindsEdgeBeforeChromeBeforeChromium) {
  struct Case {
    std::vector<std::string> installed;
    std::string expected;  // empty: none found
  };
  // Each later case sets a higher-ranked name beside lower ones, so together the cases fix the
  // full order, from chromium-browser as the last choice to microsoft-edge as the first.
  const Case cases[] = {
      {{}, ""},
      {{"chromium-browser"}, "chromium-browser"},
      {{"chromium-browser", "chromium"}, "chromium"},
      {{"chromium", "google-chrome-stable"}, "google-chrome-stable"},
      {{"google-chrome-stable", "google-chrome"}, "google-chrome"},
      {{"google-chrome", "microsoft-edge-stable"}, "microsoft-edge-stable"},
      {{"microsoft-edge-stable", "microsoft-edge", "chromium"}, "microsoft-edge"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh folder for each case, so programs from an earlier one cannot be found.
    const fs::path dir = env_.dir() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& name : c.installed) write_script(dir, name, "");
    env_.set("PATH", dir.string());
    const auto found = Launcher(options_).find_browser();
    EXPECT_EQ(found ? found->filename().string() : "", c.expected);
  }

  // Earlier PATH folders win for the same name; files that cannot be run
  // are not programs.
  const fs::path first = env_.dir() / "first";
  const fs::path second = env_.dir() / "second";
  write_script(second, "google-chrome", "");
  write_script(first, "google-chrome", "");
  // Edge ranks above Chrome, so a search that tested only for existence would wrongly return this
  // file.
  write_file(first / "microsoft-edge", "not a program");
  env_.set("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(Launcher(options_).find_browser(), first / "google-chrome");
}

// Calls open_window directly, without a service, and checks both the logged path through the
// fallbacks and which program finally received the address.
TEST_F(LauncherTest, WindowFallsBackToTheDefaultHandlerThenTheDefaultBrowser) {
  struct Case {
    const char* what;
    const char* edge;  // "broken" (installed, cannot start) or nullptr (not installed)
    int xdg_open_code;
    std::vector<std::string> log;  // after the tray line, in order
    const char* opener;            // which program received the URL
  };
  const std::string command = "命令：" + (bin_ / "microsoft-edge").string() + " --app=" + URL +
                              " --user-data-dir=" + (data_ / "browser-profile").string() +
                              " --window-size=1440,900 --no-first-run --no-default-browser-check "
                              "--disable-features=Translate";
  const std::string escaped = std::regex_replace(command, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // With no browser installed, x-www-browser gets the address although a working xdg-open is on
  // PATH. With a broken browser xdg-open is tried, and x-www-browser follows only if that exits
  // with an error.
  const Case cases[] = {
      {"no browser", nullptr, 0,
       {"未找到 Edge / Chrome", "应用模式不可用，改用默认浏览器。"}, "x-www-browser"},
      {"browser cannot start", "broken", 0,
       {"应用模式启动失败：std::system_error: cannot start .+", escaped,
        "已用默认浏览器打开（普通标签页）", "窗口已打开。关闭窗口后程序仍在托盘运行，右键托盘可重新打开。"},
       "xdg-open"},
      {"handler fails too", "broken", 1,
       {"应用模式启动失败：.+", "默认浏览器也失败：xdg-open exited with code 1",
        "应用模式不可用，改用默认浏览器。"},
       "x-www-browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with an empty log, since lines from the previous case could otherwise satisfy this
    // one's patterns.
    fs::remove_all(data_);
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    // One record per opener: the handler is waited for, the browser is not.
    const auto record = [this](const std::string& program) { return env_.dir() / (program + ".rec"); };
    fs::remove(record("xdg-open"));
    fs::remove(record("x-www-browser"));
    if (c.edge) {
      const fs::path edge = write_script(bin_, "microsoft-edge", "");
      // write_script has already made the file executable, so the search finds it. The interpreter
      // named here does not exist, so starting it fails.
      write_file(edge, "#!/nonexistent/interpreter\n");
    }
    write_recorder(bin_, "xdg-open", record("xdg-open"), c.xdg_open_code);
    write_recorder(bin_, "x-www-browser", record("x-www-browser"));

    Launcher(options_).open_window(URL);
    std::vector<std::string> expected{"托盘图标：不可用"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    expect_logged_in_order(expected);
    EXPECT_EQ(wait_for_record(record(c.opener)), (std::vector<std::string>{c.opener, URL}));
  }
}

// Checks the menu as data and calls the item actions directly, so no tray or display is needed.
TEST_F(LauncherTest, TrayOpensTheWindowByDefaultAndQuits) {
  const fs::path record = env_.dir() / "edge-args";
  write_recorder(bin_, "microsoft-edge", record);
  Launcher launcher(options_);
  const auto spec = launcher.tray_spec(URL);
  EXPECT_EQ(spec.id, "abacor");
  EXPECT_EQ(spec.tooltip, "衡筹 Abacor");
  // The resources folder is never created in this test, so the path is given whether or not the
  // icon exists. The spec carries a drawn icon beside it.
  EXPECT_EQ(spec.icon_file, env_.dir() / "resources" / "assets" / "icon.ico");
  EXPECT_EQ(spec.drawn_icon.width, 64);
  ASSERT_EQ(spec.items.size(), 3u);
  EXPECT_EQ(spec.items[0].label, "打开 Abacor");
  EXPECT_TRUE(spec.items[0].is_default);
  EXPECT_EQ(spec.items[1].label, "");  // separator
  EXPECT_EQ(spec.items[2].label, "退出");
  EXPECT_FALSE(spec.items[2].is_default);

  spec.items[0].action();
  const auto args = wait_for_record(record);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[1], "--app=" + URL);
  EXPECT_EQ(quits_, 0);
  // Reaches the fixture's quit_now hook, which only counts.
  spec.items[2].action();
  EXPECT_EQ(quits_, 1);
}

TEST_F(LauncherTest, UnshownMessageBoxGoesToTheLog) {
  // Reports that no box could be shown, which is the case in which the text must reach the log.
  options_.show_box = [](const std::string&) { return false; };
  Launcher(options_).alert("启动失败：\n\nstd::runtime_error: boom");
  const std::string log = read_file(data_ / "desktop.log");
  // Matches the entire file: one stamp, the blank line inside the message kept, and a single line
  // end added.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 启动失败：\n\nstd::runtime_error: boom\n)")))
      << log;
}

TEST(LauncherLog, LocalTimeStandsBeforeTheFirstLineOnly) {
  TempEnv env;
  env.set("TZ", "UTC");
  // The C library may keep using the earlier time zone until tzset is called, so each change of TZ
  // is followed by one.
  tzset();
  using namespace std::chrono;
  const TimePoint t = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(format_log_line(t, "hello"), "2025-03-04 05:06:07 hello\n");
  EXPECT_EQ(format_log_line(t, "启动失败：x\ntrace 1\ntrace 2"),
            "2025-03-04 05:06:07 启动失败：x\ntrace 1\ntrace 2\n");
  env.set("TZ", "CST-8");  // eight hours east of UTC
  tzset();
  // The same instant as above, now shown in local time: 05:06:07 UTC plus eight hours is 13:06:07.
  EXPECT_EQ(format_log_line(t, "x"), "2025-03-04 13:06:07 x\n");

  // The launcher's log creates the data directory, appends and echoes the
  // message without time to standard output.
  set_clock_for_testing(t);
  LauncherOptions options;
  // Two missing levels, so the log has to create the parent folder as well.
  options.data_dir = env.dir() / "new" / "data";
  const Launcher launcher(options);
  ::testing::internal::CaptureStdout();
  launcher.log("one");
  launcher.log("two\nlines");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one\ntwo\nlines\n");
  // Withdraws the fixed time, so that later tests in this process are not stamped with it.
  set_clock_for_testing(std::nullopt);
  EXPECT_EQ(read_file(options.data_dir / "desktop.log"),
            "2025-03-04 13:06:07 one\n2025-03-04 13:06:07 two\nlines\n");
}

TEST(LauncherDataDir, SettlesOnThePerUserFolderAndPublishesIt) {
  TempEnv env;
  env.set("XDG_DATA_HOME", (env.dir() / "xdg").string());
  const fs::path expected = env.dir() / "xdg" / "Abacor";
  // A variable that is set but empty must be treated like one that is not set.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("ABACOR_DATA_DIR", unset);
    EXPECT_EQ(settle_data_dir(), expected);
    // The chosen folder is written back to the environment, which is how db_path() below comes to
    // agree with it.
    EXPECT_EQ(std::getenv("ABACOR_DATA_DIR"), expected.string());
    // The service in this process keeps its store in the same folder.
    EXPECT_EQ(db_path(), expected / "abacor.db");
  }
  // A value that is already set is returned unchanged, even for a folder that was not created
  // here.
  env.set("ABACOR_DATA_DIR", "/somewhere/else");
  EXPECT_EQ(settle_data_dir(), fs::path("/somewhere/else"));
}

TEST(BrowserCandidates, WindowsLocationsInSearchOrderWithDefaults) {
  std::map<std::string, std::string> vars{
      {"ProgramFiles(x86)", "D:\\P86"}, {"ProgramFiles", "D:\\P"}, {"LOCALAPPDATA", "D:\\Users\\u\\AppData\\Local"}};
  // Looks in vars by reference, so reassigning the map further down changes what the next search
  // sees. Passing the lookup in also lets Windows locations be tested on other systems.
  const auto lookup = [&vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto texts = [&] {
    std::vector<std::string> out;
    // On POSIX systems a backslash is an ordinary character in a path. The base therefore stays as
    // given and the parts after it are joined with "/".
    for (const auto& p : windows_browser_candidates(lookup)) out.push_back(p.generic_string());
    return out;
  };
  // Edge is looked for in the x86 folder first, but Chrome in the plain program folder first.
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "D:\\P86/Microsoft/Edge/Application/msedge.exe",
                         "D:\\P/Microsoft/Edge/Application/msedge.exe",
                         "D:\\P/Google/Chrome/Application/chrome.exe",
                         "D:\\P86/Google/Chrome/Application/chrome.exe",
                         "D:\\Users\\u\\AppData\\Local/Google/Chrome/Application/chrome.exe",
                     }));
  // An empty variable counts as missing, so both program folders fall back to their C: defaults.
  // LOCALAPPDATA has no default, so its entry drops out and four of the five locations remain.
  vars = {{"ProgramFiles", ""}};
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "C:\\Program Files (x86)/Microsoft/Edge/Application/msedge.exe",
                         "C:\\Program Files/Microsoft/Edge/Application/msedge.exe",
                         "C:\\Program Files/Google/Chrome/Application/chrome.exe",
                         "C:\\Program Files (x86)/Google/Chrome/Application/chrome.exe",
                     }));
}

}  // namespace
}  // namespace abacor::desktop
