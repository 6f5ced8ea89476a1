#pragma once
// The real `abacor import` and `abacor serve` (ABACOR_BINARY) run on the test's
// store and home.

#include <string>
#include <utility>

namespace abacor::testing {

// Runs `abacor import` with the test's environment and returns its exit
// code, with its standard output and error in `output`; with `kill_after`,
// kills it with SIGKILL once it reports that many files stored and returns
// -9 (-2 when it ended before).
int run_import(int kill_after = -1, std::string* output = nullptr);

}  // namespace abacor::testing

namespace abacor::testing {

// The real `abacor serve --port 0` with the test's environment, as a child
// process; stopped with SIGTERM and reaped when destroyed. Throws when it
// does not announce its address.
class ServeProcess {
 public:
  ServeProcess();
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  // GET `path`: its status and body, or status -1 when nothing answered.
  std::pair<int, std::string> get(const std::string& path) const;
  // POST `path` with a JSON `body`, likewise.
  std::pair<int, std::string> post(const std::string& path, const std::string& body = "{}") const;

 private:
  int pid_ = -1;
  int port_ = 0;
  void* out_ = nullptr;  // the FILE* of its standard output
};

}  // namespace abacor::testing
