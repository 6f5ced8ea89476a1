// abacor: without a subcommand the desktop application; `abacor serve` runs
// the HTTP service headless; `abacor import` imports every local usage log
// not yet stored (the catch-up import) and prints the totals.

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "abacor/agent/catch_up.h"
#include "abacor/agent/scanner.h"
#include "abacor/api/app.h"
#include "abacor/paths.h"
#include "abacor/store/store_errors.h"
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

// The catch-up import on the data directory, with a progress line on the
// terminal (standard error) and the totals at the end (standard output).
int import_all() {
  try {
    abacor::api::prepare_store();
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto shown = t0;
    const auto mb = [](std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
    const auto progress = [&](const abacor::agent::CatchUpProgress& p) {
      const auto now = Clock::now();
      if (p.files_done != p.files_total && now - shown < std::chrono::milliseconds(100)) return;
      shown = now;
      std::fprintf(stderr, "\r导入中：%lld / %lld 个文件，%.1f / %.1f MB，%lld 条事件   ",
                   static_cast<long long>(p.files_done), static_cast<long long>(p.files_total),
                   mb(p.bytes_done), mb(p.bytes_total), static_cast<long long>(p.events_imported));
    };
    // Another process importing into this data folder: wait for it.
    const auto waiting = [](std::chrono::seconds waited) {
      std::fprintf(stderr, "\r%s   ", abacor::agent::import_wait_text(waited).c_str());
    };
    const auto p = abacor::agent::run_catch_up({}, progress, waiting);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(stderr, "\n");
    std::printf("导入完成：%lld 个文件，%.1f MB，新增 %lld 条事件，用时 %.2f 秒\n",
                static_cast<long long>(p.files_done), mb(p.bytes_done),
                static_cast<long long>(p.events_imported), seconds);
    if (p.files_unreadable > 0) {
      std::printf("%lld 个文件无法读取，已跳过（原因见「数据源」页），下次导入时重试\n",
                  static_cast<long long>(p.files_unreadable));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nabacor import: %s\n", abacor::store_error_text(e).c_str());
    return 1;
  }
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
  auto* import_cmd = cli.add_subcommand("import", "Import every local usage log not yet stored, then exit");
  if (argc > 1) platform::attach_parent_console();
  CLI11_PARSE(cli, argc, argv);

  if (*serve_cmd) return serve(host, port, token_file);
  if (*import_cmd) return import_all();
  return abacor::desktop::run_launcher();
}
