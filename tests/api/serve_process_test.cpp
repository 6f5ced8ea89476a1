// `abacor serve` as a real child process: it announces its address, answers,
// and stops cleanly on SIGTERM.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "support/temp_env.h"

namespace {

TEST(ServeCommand, AnnouncesServesAndStopsOnSigterm) {
  abacor::testing::TempEnv env;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Port 0 leaves the choice to the system, so the test learns the real port only from the
    // announced line.
    execl(ABACOR_BINARY, ABACOR_BINARY, "serve", "--port", "0", nullptr);
    // Reached only if execl fails; _exit ends the copy at once, without running the parent's exit
    // handlers or flushing its buffers twice.
    _exit(127);
  }
  // If the parent kept its write end, fgets would wait forever on a child that died silently.
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
  const std::string text = line;
  const std::string prefix = "Abacor listening on http://127.0.0.1:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const int port = std::stoi(text.substr(prefix.size()));
  EXPECT_EQ(text, prefix + std::to_string(port) + "/\n");

  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // False if the signal itself killed the child, so SIGTERM has to lead to a normal exit.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(stream);
}

}  // namespace
