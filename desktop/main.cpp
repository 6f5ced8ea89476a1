// abacor: without a subcommand the desktop application; `abacor serve` runs
// the HTTP service headless; the terminal's commands (import, report,
// statusline, export) are in cli_commands.

#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "abacor/api/app.h"
#include "abacor/paths.h"
#include "abacor/store/store_errors.h"
#include "cli_commands.h"
#include "launcher.h"
#include "platform.h"

namespace {

namespace platform = abacor::desktop::platform;

// Serves until an interrupt (Ctrl+C; SIGTERM on POSIX, a console close on
// Windows), then stops and runs the shut-down hook.
int serve(const std::string& host, int port, const std::string& token_file) {
  platform::prepare_for_interrupts();
  abacor::api::App app(abacor::api::AppOptions{abacor::path_from_utf8(token_file)});
  int bound = 0;
  try {
    bound = app.start(host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "abacor: %s\n", abacor::store_error_text(e).c_str());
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
  std::string token_file;
  serve_cmd->add_option("--token-file", token_file,
                        "File holding the access token every request must carry (cookie or "
                        "Authorization: Bearer); without it no token is asked for");
  serve_cmd->footer("Example:\n  abacor serve --port 8765 --token-file ~/abacor.token");
  const auto commands = abacor::desktop::add_cli_commands(cli);
  cli.set_version_flag("--version", std::string(abacor::APP_VERSION));
  if (argc > 1) platform::attach_parent_console();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return abacor::desktop::cli_parse_exit(cli, e);
  }

  if (*serve_cmd) return serve(host, port, token_file);
  for (const auto& command : commands) {
    if (*command.app) return command.run();
  }
  return abacor::desktop::run_launcher();
}
