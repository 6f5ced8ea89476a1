// abacor: without a subcommand the desktop application; `abacor serve` runs
// the HTTP service headless.

#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "abacor/api/app.h"
#include "launcher.h"
#include "platform.h"

namespace {

namespace platform = abacor::desktop::platform;

// Serves until an interrupt (Ctrl+C; SIGTERM on POSIX, a console close on
// Windows), then stops and runs the shut-down hook.
int serve(const std::string& host, int port) {
  platform::prepare_for_interrupts();
  abacor::api::App app;
  int bound = 0;
  try {
    bound = app.start(host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "abacor: %s\n", e.what());
    return 1;
  }
  std::jthread waiter([&app] {
    platform::wait_for_interrupt();
    app.stop();
  });
  std::printf("Abacor listening on http://%s:%d/\n", host.c_str(), bound);
  std::fflush(stdout);
  app.serve();
  // Wake the waiter if the server ended on its own.
  platform::interrupt_self();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"衡筹 Abacor: what your AI coding tools consume and what it costs"};
  cli.require_subcommand(0, 1);
  std::string host = "127.0.0.1";
  int port = 0;
  auto* serve_cmd = cli.add_subcommand("serve", "Run the HTTP service headless");
  serve_cmd->add_option("--port", port, "Port to listen on (0 picks a free one)")->required();
  serve_cmd->add_option("--host", host, "Address to listen on")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  if (*serve_cmd) return serve(host, port);
  return abacor::desktop::run_launcher();
}
