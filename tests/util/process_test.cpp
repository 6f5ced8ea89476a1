/*
 * Runs real child processes through run_process and checks what comes back: output, exit code,
 * start failures and time-outs, with no child left behind. It also covers the PATH lookup and the
 * processor count. Several tests change state of the whole process, such as PATH and the working
 * folder.
 */
#include "abacor/util/process.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/temp_env.h"

namespace abacor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With WNOHANG, waitpid gives 0 for a running child and a pid for an ended one not yet reaped;
// only -1 with ECHILD means there is none. It looks at every child of this process, so a test must
// have no others.
bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  // cat writes as it reads: neither pipe may be left waiting for the other.
  std::string input(4 << 20, '\0');
  // 4 MiB is far more than a pipe holds, so input must be written and output read in turns.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  const ProcessResult r = run_process({"/bin/cat"}, input, 30s);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(no_child_left());
}

TEST(Process, ArgumentsArriveVerbatimWithoutAShell) {
  // The argument after the script becomes $0, so "$@" holds the last four. printf repeats its
  // format for each, which makes the empty argument show as "||".
  const ProcessResult r =
      run_process({"/bin/sh", "-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b",
                   "c'd;$(rm -rf x)", "", "*"},
                  "", 10s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "a b|c'd;$(rm -rf x)||*|");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ChildThatIgnoresItsInputIsNoError) {
  // The child is gone before the input is written: no SIGPIPE may end us.
  const ProcessResult r = run_process({"/bin/true"}, std::string(1 << 20, 'x'), 10s);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(no_child_left());
}

TEST(Process, MissingProgramIsNotStarted) {
  const ProcessResult r = run_process({"/nonexistent/rtk", "pipe"}, "text", 10s);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("/nonexistent/rtk"), std::string::npos);
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
  testing::TempEnv env;
  const auto pid_file = env.dir() / "grandchild.pid";
  const auto start = Clock::now();
  // The shell writes the pid of its background sleep to the file named by $1, then waits, so the
  // time-out meets a child with a child of its own.
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, "", 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(no_child_left());
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Reparented and reaped by init once killed.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 only asks whether the pid exists. A killed process keeps its pid until it is
    // reaped, hence the polling for up to 2 s.
    gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, FindsExecutablesOnPathOnly) {
  testing::TempEnv env;
  const auto bin = env.dir() / "bin";
  testing::write_file(bin / "tool", "#!/bin/sh\n");
  testing::write_file(bin / "plain", "not executable");
  std::filesystem::permissions(bin / "tool", std::filesystem::perms::owner_all);
  env.set("PATH", "/nonexistent:" + bin.string());
  EXPECT_EQ(find_on_path("tool"), bin / "tool");
  EXPECT_EQ(find_on_path("plain"), std::nullopt);
  EXPECT_EQ(find_on_path("absent"), std::nullopt);

  // Empty and relative entries would name the working folder: never searched.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(bin);
  env.set("PATH", ":.:bin");
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
  std::filesystem::current_path(env.dir());
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
  std::filesystem::current_path(cwd);
}

#ifdef __linux__
// Pinned (taskset, a container's CPU set), a process counts the processors
// it may run on, not the machine's.
TEST(UsableCores, FollowTheCpuAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0;
  // A thread of its own keeps the narrowed mask off the test's thread. If the mask can't be set,
  // `pinned` stays 0 and the check below fails.
  std::thread([&] {  // the mask is the calling thread's
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = usable_cores();
  }).join();
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace abacor
