// The real `abacor` launcher as child processes on a virtual X display,
// with fake browser and dialog programs on PATH that record how they were
// called: the service answers, the window is opened in application mode, a
// window's one-time login address hands it the service's access token, a
// second start reports the running one and exits 0, a lock left by a killed
// launcher is taken over, and an interrupt ends the launcher normally.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <httplib.h>

#include "desktop_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using abacor::testing::read_file;
using abacor::testing::TempEnv;
using abacor::testing::wait_for_record;
using abacor::testing::write_recorder;

std::optional<fs::path> find_program(const std::string& name) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// An Xvfb server on the first free display number, for the life of the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& xvfb) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
            "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb not installed (Debian package xvfb)";
    display_ = std::make_unique<VirtualDisplay>(*xvfb);
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";

    bin_ = env_.dir() / "bin";
    fs::create_directories(bin_);
    write_recorder(bin_, "microsoft-edge", env_.dir() / "edge.rec");
    write_recorder(bin_, "zenity", env_.dir() / "zenity.rec");
    data_ = env_.dir() / "xdg" / "Abacor";

    // No ABACOR_DATA_DIR: the launcher settles on the per-user data folder.
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name == "ABACOR_DATA_DIR" || name == "PATH" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
          name == "HOME" || name == "XDG_DATA_HOME" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "LSAN_OPTIONS") {
        continue;
      }
      child_env_.push_back(var);
    }
    // Sanitized builds: the tray's desktop libraries keep caches to the end.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    child_env_.push_back(std::string("LSAN_OPTIONS=") + (lsan && *lsan ? std::string(lsan) + ":" : "") +
                         "suppressions=" ABACOR_SOURCE_DIR "/tests/desktop/lsan.supp");
    child_env_.push_back("PATH=" + bin_.string() + ":/usr/bin:/bin");
    child_env_.push_back("DISPLAY=" + display_->name());
    child_env_.push_back("HOME=" + (env_.dir() / "home").string());
    child_env_.push_back("XDG_DATA_HOME=" + (env_.dir() / "xdg").string());
    // No session bus here; say so rather than have libraries go looking.
    child_env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (env_.dir() / "no-bus").string());
    child_env_.push_back("NO_AT_BRIDGE=1");
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // Starts `abacor` with no subcommand. Without a console (both standard
  // streams closed) or with them sent to `output`.
  pid_t start_launcher(bool console, const std::string& output = "") {
    std::vector<char*> envp;
    for (auto& v : child_env_) envp.push_back(v.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (console) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
      } else {
        close(1);
        close(2);
      }
      execle(ABACOR_BINARY, ABACOR_BINARY, static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  // Exit code of `pid` once it ends within `limit`; -1 if it did not.
  static int wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // Waits until desktop.log holds `count` lines matching `pattern`; returns
  // the first capture group of the last such line.
  std::string wait_logged(const std::string& pattern, int count = 1) {
    const std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + pattern);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(read_file(data_ / "desktop.log"));
      int seen = 0;
      std::string captured;
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, re)) {
          ++seen;
          captured = m.size() > 1 ? m[1].str() : line;
        }
        if (line.find("后端服务启动失败") != std::string::npos) return "";
      }
      if (seen >= count) return captured;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  TempEnv env_;
  std::unique_ptr<VirtualDisplay> display_;
  fs::path bin_;
  fs::path data_;
  std::vector<std::string> child_env_;
  std::vector<pid_t> children_;
};

TEST_F(LauncherProcess, OpensTheWindowKeepsOneInstanceAndTakesOverStaleLocks) {
  const pid_t first = start_launcher(false);
  const std::string port = wait_logged("后端服务就绪（端口 (\\d+)），打开界面…");
  ASSERT_FALSE(port.empty()) << read_file(data_ / "desktop.log");

  httplib::Client client("127.0.0.1", std::stoi(port));
  const auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const auto edge = wait_for_record(env_.dir() / "edge.rec", 30s);
  ASSERT_EQ(edge.size(), 7u);
  // The window opens a one-time login address, never the token itself.
  const std::string login = "--app=http://127.0.0.1:" + port + "/auth?ticket=";
  ASSERT_EQ(edge[1].rfind(login, 0), 0u) << edge[1];
  const std::string ticket = edge[1].substr(login.size());
  EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{64}"))) << ticket;
  EXPECT_EQ(std::vector<std::string>(edge.begin() + 2, edge.end()),
            (std::vector<std::string>{"--user-data-dir=" + (data_ / "browser-profile").string(),
                                      "--window-size=1440,900", "--no-first-run",
                                      "--no-default-browser-check", "--disable-features=Translate"}));
  EXPECT_EQ(edge[0], "microsoft-edge");

  // The token: owner-only in the data folder, asked for by the API, handed
  // to the window as an HttpOnly first-party cookie by the ticket, once.
  struct stat token_stat {};
  ASSERT_EQ(stat((data_ / "service.token").c_str(), &token_stat), 0);
  EXPECT_EQ(token_stat.st_mode & 0777, 0600u);
  const std::string token = read_file(data_ / "service.token").substr(0, 64);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(ticket.find(token), std::string::npos);
  const auto refused = client.Get("/api/agent/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const auto login_reply = client.Get("/auth?ticket=" + ticket);
  ASSERT_TRUE(login_reply);
  EXPECT_EQ(login_reply->status, 303);
  EXPECT_EQ(login_reply->get_header_value("Location"), "/");
  EXPECT_EQ(login_reply->get_header_value("Set-Cookie"),
            "abacor_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  const auto again = client.Get("/auth?ticket=" + ticket);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  const auto admitted = client.Get("/api/agent/status", {{"Cookie", "abacor_token=" + token}});
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_FALSE(wait_logged("(窗口已打开。关闭窗口后程序仍在托盘运行，右键托盘可重新打开。)").empty());
  EXPECT_EQ(wait_logged("托盘图标：(.+)"), ABACOR_HAVE_TRAY ? "已启动" : "不可用");
  EXPECT_EQ(read_file(data_ / "abacor.lock"), std::to_string(first));
  EXPECT_TRUE(fs::exists(data_ / "abacor.db"));
  EXPECT_TRUE(fs::is_directory(data_ / "browser-profile"));

  // A second start shows the running one's process id and leaves.
  const pid_t second = start_launcher(true, (env_.dir() / "second.out").string());
  EXPECT_EQ(wait_exit(second, 60s), 0) << read_file(env_.dir() / "second.out");
  EXPECT_EQ(wait_for_record(env_.dir() / "zenity.rec", 1s),
            (std::vector<std::string>{"zenity", "--error", "--no-markup", "--title=衡筹 Abacor",
                                      "--text=Abacor 已在运行（进程 " + std::to_string(first) + "）。", "",
                                      "如果看不到窗口，请检查任务栏右下角的托盘图标，或先结束 Abacor.exe "
                                      "进程后重试。"}));
  EXPECT_FALSE(wait_logged("(检测到已有实例在运行，退出。)").empty());

  // Without a console the launcher's own lines, untimed, and the service's
  // output land in server.log.
  const std::string server_log = read_file(data_ / "server.log");
  EXPECT_EQ(server_log.rfind("=== Abacor 启动 ===\n", 0), 0u) << server_log;

  // Ended at once, as the tray's quit item does: the lock stays behind and
  // the next start takes it over.
  kill(first, SIGKILL);
  EXPECT_EQ(wait_exit(first, 10s), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(data_ / "abacor.lock"));
  const pid_t third = start_launcher(true, (env_.dir() / "third.out").string());
  ASSERT_FALSE(wait_logged("后端服务就绪（端口 (\\d+)），打开界面…", 2).empty())
      << read_file(data_ / "desktop.log");
  EXPECT_EQ(read_file(data_ / "abacor.lock"), std::to_string(third));

  // An interrupt ends the hold; the launcher exits normally and releases the lock.
  kill(third, SIGINT);
  EXPECT_EQ(wait_exit(third, 60s), 0) << read_file(env_.dir() / "third.out");
  EXPECT_FALSE(fs::exists(data_ / "abacor.lock"));
  EXPECT_FALSE(fs::exists(data_ / "service.token"));
}

}  // namespace

namespace {

TEST(LauncherProcessFailure, FailureBeforeTheLockIsShownAndExitsNonZero) {
  TempEnv env;
  const fs::path bin = env.dir() / "bin";
  fs::create_directories(bin);
  write_recorder(bin, "zenity", env.dir() / "zenity.rec");
  abacor::testing::write_file(env.dir() / "a-file", "");
  // The data directory cannot be created below a regular file.
  const std::string data_dir = "ABACOR_DATA_DIR=" + (env.dir() / "a-file" / "Abacor").string();
  const std::string path = "PATH=" + bin.string();
  // Any display name will do: the dialog program is a fake.
  std::string display = "DISPLAY=:99";
  char* envp[] = {const_cast<char*>(data_dir.c_str()), const_cast<char*>(path.c_str()), display.data(),
                  nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execle(ABACOR_BINARY, ABACOR_BINARY, static_cast<char*>(nullptr), envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto box = wait_for_record(env.dir() / "zenity.rec", 1s);
  ASSERT_EQ(box.size(), 7u);
  EXPECT_EQ(box[4], "--text=程序异常退出：");
  EXPECT_EQ(box[5], "");
  EXPECT_NE(box[6].find("filesystem_error: "), std::string::npos) << box[6];
  EXPECT_NE(box[6].find("a-file"), std::string::npos) << box[6];
}

}  // namespace
