/*
 * Runs the abacor binary as a child process for tests, either for one import, which can be killed
 * part-way, or as a server that answers HTTP requests. Both fork, send the child's output into a
 * pipe and exec. The parent reads the import's output to its end, but from the server takes just
 * the first line, which names the port.
 */
#include "support/import_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

namespace abacor::testing {

// Returns the child's exit code (127 when the exec fails), -1 without a pipe, -9 when a signal
// ended it after the kill here, -2 when it exited by itself despite that kill, and -3 when it died
// of a signal not sent here. A negative kill_after never kills.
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
  // The parent's copy of the write end must be closed, or read would never see the end of the
  // output.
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

namespace abacor::testing {

ServeProcess::ServeProcess() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Port 0 lets the system choose a free port, so the line read below has to tell which.
    execl(ABACOR_BINARY, ABACOR_BINARY, "serve", "--port", "0", nullptr);
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  FILE* stream = fdopen(out[0], "r");
  out_ = stream;
  char line[256] = {0};
  const std::string prefix = "Abacor listening on http://127.0.0.1:";
  if (fgets(line, sizeof line, stream) == nullptr || std::string(line).rfind(prefix, 0) != 0) {
    // A constructor that throws gets no destructor call, so the child and the stream are released
    // here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fclose(stream);
    throw std::runtime_error(std::string("abacor serve did not start: ") + line);
  }
  port_ = std::atoi(line + prefix.size());
}

ServeProcess::~ServeProcess() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  fclose(static_cast<FILE*>(out_));
}

std::pair<int, std::string> ServeProcess::get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  const auto r = client.Get(path);
  if (!r) return {-1, ""};
  return {r->status, r->body};
}

}  // namespace abacor::testing

namespace abacor::testing {

std::pair<int, std::string> ServeProcess::post(const std::string& path, const std::string& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  const auto r = client.Post(path, body, "application/json");
  // No reply at all, such as a refused connection or a timeout, gives status -1.
  if (!r) return {-1, ""};
  return {r->status, r->body};
}

}  // namespace abacor::testing
