// The POSIX platform layer against the real system: processes, files,
// sockets, and fake dialog and browser programs on a temporary PATH.

#include "platform.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "desktop_support.h"

namespace abacor::desktop::platform {
namespace {

namespace fs = std::filesystem;
using abacor::testing::read_file;
using abacor::testing::TempEnv;
using abacor::testing::wait_for_record;
using abacor::testing::write_file;
using abacor::testing::write_recorder;
using abacor::testing::write_script;

// A pid counts as running only while its process still executes. Each forked child leaves through
// _exit, which skips exit handlers and does not flush stdio buffers copied from the test process.
TEST(PlatformPosix, LivenessSeesRunningEndedAndUncollectedProcesses) {
  EXPECT_EQ(process_liveness(current_process_id()), Liveness::running);
  EXPECT_EQ(process_liveness(getppid()), Liveness::running);
  // kill() and waitpid() give zero and negative pids a group meaning, so these values must be
  // answered as ended, not treated as one process.
  EXPECT_EQ(process_liveness(0), Liveness::ended);
  EXPECT_EQ(process_liveness(-4), Liveness::ended);
  // Where long is 64 bits, this value does not fit a 32-bit pid_t. Narrowed unchecked, 2147483657
  // would become -2147483639, a different and negative id.
  EXPECT_EQ(process_liveness(static_cast<long>(INT_MAX) + 10), Liveness::ended);

  const pid_t collected = fork();
  if (collected == 0) _exit(0);
  // Collecting the child releases its pid, so the next check asks about a process that no longer
  // exists at all.
  waitpid(collected, nullptr, 0);
  EXPECT_EQ(process_liveness(collected), Liveness::ended);

  // Ended but not yet collected by its parent (a zombie) is not running.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child uncollected. A plain waitpid here would reap
  // it and only repeat the case above.
  waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  EXPECT_EQ(process_liveness(zombie), Liveness::ended);
  // Collect the child now, so that no zombie stays behind for the rest of the test run.
  waitpid(zombie, nullptr, 0);
}

TEST(PlatformPosix, MoveIfAbsentNeverReplacesAndAlwaysRemovesTheDraft) {
  TempEnv env;
  const fs::path draft = env.dir() / "draft";
  const fs::path target = env.dir() / "target";
  write_file(draft, "123");
  EXPECT_TRUE(move_if_absent(draft, target));
  EXPECT_EQ(read_file(target), "123");
  EXPECT_FALSE(fs::exists(draft));

  // The second draft loses to the existing target: the call returns false, the target keeps "123"
  // and the draft is deleted all the same, so a caller has nothing to tidy up after a lost race.
  write_file(draft, "456");
  EXPECT_FALSE(move_if_absent(draft, target));
  EXPECT_EQ(read_file(target), "123");
  EXPECT_FALSE(fs::exists(draft));

  // A missing target directory is an error, not a lost race. It must throw, because false already
  // means that the target exists.
  write_file(draft, "789");
  EXPECT_THROW(move_if_absent(draft, env.dir() / "missing-dir" / "target"), std::system_error);
}

TEST(PlatformPosix, AppendFileAddsToTheEnd) {
  TempEnv env;
  const fs::path log = env.dir() / "a.log";
  // The first call creates the log and the second must keep what is there.
  EXPECT_TRUE(append_file(log, "one\n"));
  EXPECT_TRUE(append_file(log, "two\n"));
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  // Unlike move_if_absent, a missing directory is reported by the return value, not by an
  // exception.
  EXPECT_FALSE(append_file(env.dir() / "no-such-dir" / "a.log", "x"));
}

TEST(PlatformPosix, FreePortIsFreeAndListeningIsDetected) {
  // The port is picked but not held: the bind further down takes the same number.
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(loopback_port_listening(port, std::chrono::milliseconds(300)));

  // Nothing ever calls accept. Once listen succeeds, the kernel completes connections into the
  // backlog by itself, which is enough for the port to count as listening.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(loopback_port_listening(port, std::chrono::milliseconds(300)));
  close(fd);
}

TEST(PlatformPosix, StartDetachedRunsTheProgramWithItsArgumentsOrThrows) {
  TempEnv env;
  const fs::path record = env.dir() / "record";
  // The script writes its own pid, its arguments one per line, and a lone dot. The dot marks the
  // end and is not returned by wait_for_record, so the pid and three arguments give 4 lines, the
  // empty argument included.
  const fs::path program = write_script(
      env.dir(), "prog", "printf '%s\\n' \"$$\" \"$@\" . > '" + record.string() + "'");
  const long pid = start_detached(program, {"--a=1", "two words", ""});
  const auto lines = wait_for_record(record);
  ASSERT_EQ(lines.size(), 4u);
  // The returned pid must be that of the program itself, not of some process in between that
  // started it.
  EXPECT_EQ(lines[0], std::to_string(pid));
  EXPECT_EQ(lines[1], "--a=1");
  EXPECT_EQ(lines[2], "two words");
  EXPECT_EQ(lines[3], "");

  // A program whose interpreter is missing cannot be started.
  const fs::path broken = write_script(env.dir(), "broken", "");
  // The file exists, but exec fails because its interpreter does not. That failure must reach the
  // caller as an exception, just like the missing file below.
  write_file(broken, "#!/nonexistent/interpreter\n");
  EXPECT_THROW(start_detached(broken, {}), std::system_error);
  EXPECT_THROW(start_detached(env.dir() / "missing", {}), std::system_error);
}

TEST(PlatformPosix, DefaultHandlerReportsWhatWentWrong) {
  TempEnv env;
  const fs::path bin = env.dir() / "bin";
  fs::create_directories(bin);
  // PATH holds only the temporary directory, so an xdg-open installed on the machine cannot be
  // picked up.
  env.set("PATH", bin.string());
  const std::string url = "http://127.0.0.1:1/";

  auto error = open_with_default_handler(url);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("xdg-open not found"), std::string::npos) << *error;

  const fs::path record = env.dir() / "xdg";
  // This fake xdg-open exits with 3, and the message must carry that code. Success, tested below,
  // is an empty optional.
  write_recorder(bin, "xdg-open", record, 3);
  error = open_with_default_handler(url);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("code 3"), std::string::npos) << *error;

  write_recorder(bin, "xdg-open", record, 0);
  EXPECT_EQ(open_with_default_handler(url), std::nullopt);
  EXPECT_EQ(wait_for_record(record), (std::vector<std::string>{"xdg-open", url}));
}

TEST(PlatformPosix, DefaultBrowserPrefersTheUsersChoice) {
  TempEnv env;
  const fs::path bin = env.dir() / "bin";
  fs::create_directories(bin);
  env.set("PATH", bin.string());
  const fs::path record = env.dir() / "record";
  write_recorder(bin, "x-www-browser", record);
  write_recorder(bin, "my-browser", record);

  // BROWSER is a colon-separated list tried in order. The first entry is not on PATH and is
  // skipped, and the second wins although x-www-browser is installed too.
  env.set("BROWSER", "not-installed:my-browser");
  open_in_default_browser("http://a/");
  EXPECT_EQ(wait_for_record(record), (std::vector<std::string>{"my-browser", "http://a/"}));

  // Without this, the wait below could be satisfied by the record of the first browser.
  fs::remove(record);
  env.set("BROWSER", std::nullopt);
  open_in_default_browser("http://b/");
  EXPECT_EQ(wait_for_record(record), (std::vector<std::string>{"x-www-browser", "http://b/"}));
}

TEST(PlatformPosix, ErrorBoxUsesTheFirstDialogToolPresent) {
  struct Case {
    std::vector<std::string> tools;
    bool display;
    std::vector<std::string> expected;  // empty: no box shown
  };
  const std::string title = "衡筹 Abacor";
  // Angle brackets and an entity would be read as markup by zenity, hence the --no-markup expected
  // below. The text must arrive unchanged.
  const std::string text = "第一段 <b>&amp; 第二段";
  // The first three cases take away the preferred tool one by one, which fixes the order zenity,
  // kdialog, xmessage. The last has a tool but no display.
  const std::vector<Case> cases = {
      {{"zenity", "kdialog", "xmessage"}, true,
       {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text}},
      {{"kdialog", "xmessage"}, true, {"kdialog", "--title", title, "--error", text}},
      {{"xmessage"}, true, {"xmessage", "-center", "-title", title, "-buttons", "OK:0", text}},
      {{}, true, {}},
      {{"zenity"}, false, {}},
  };
  for (const Case& c : cases) {
    // A new environment for each case keeps the tools and record of the previous one out of the
    // search.
    TempEnv env;
    const fs::path bin = env.dir() / "bin";
    fs::create_directories(bin);
    env.set("PATH", bin.string());
    // Cleared even when a display is wanted, since a Wayland session on the test machine would
    // otherwise make the case without a display look as if it had one.
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("DISPLAY", c.display ? std::optional<std::string>(":99") : std::nullopt);
    const fs::path record = env.dir() / "record";
    for (const auto& tool : c.tools) write_recorder(bin, tool, record);

    const bool shown = show_error_box(title, text);
    EXPECT_EQ(shown, !c.expected.empty()) << c.tools.size() << " tools";
    if (!c.expected.empty()) {
      // The dialog is waited for, so its record is complete on return.
      EXPECT_EQ(wait_for_record(record, std::chrono::milliseconds(0)), c.expected);
    } else {
      // In the case without a display, this shows that zenity was not even started.
      EXPECT_FALSE(fs::exists(record));
    }
  }
}

}  // namespace
}  // namespace abacor::desktop::platform
