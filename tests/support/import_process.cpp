#include "support/import_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace abacor::testing {

int run_import(int kill_after, std::string* output) {
  int err[2];
  if (pipe(err) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    dup2(err[1], STDOUT_FILENO);
    close(err[0]);
    execl(ABACOR_BINARY, ABACOR_BINARY, "import", nullptr);
    _exit(127);
  }
  close(err[1]);
  std::string seen;
  char buf[4096];
  ssize_t n = 0;
  bool killed = false;
  while ((n = read(err[0], buf, sizeof buf)) > 0) {
    seen.append(buf, static_cast<std::size_t>(n));
    if (kill_after < 0 || killed) continue;
    // "导入中：k / n 个文件" lines; the last complete one counts.
    const auto at = seen.rfind("导入中：");
    if (at == std::string::npos) continue;
    const int done = std::atoi(seen.c_str() + at + std::string("导入中：").size());
    if (done >= kill_after) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(err[0]);
  if (output) *output = seen;
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) return WIFSIGNALED(status) ? -9 : -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace abacor::testing
