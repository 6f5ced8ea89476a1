#pragma once
// The operating-system facilities the launcher is written against. One
// implementation per system: platform_posix.cpp (Linux and macOS) and
// platform_windows.cpp. Every function may be called from any thread unless
// its comment says otherwise; none of them writes to the launcher's log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "icon.h"

namespace abacor::desktop::platform {

long current_process_id();

enum class Liveness { running, ended, unknown };
// Whether the process `pid` exists and has not ended. `unknown` when the
// question cannot be answered (the caller decides what that means).
Liveness process_liveness(long pid);

// Moves the finished file `source` to `target` in one step, unless `target`
// exists. Returns false when `target` exists; throws std::system_error on
// any other failure. Used to create the lock file with its content at once.
bool move_if_absent(const std::filesystem::path& source, const std::filesystem::path& target);

// Appends `bytes` to `path` in a single write, creating the file. Returns
// false when the file cannot be opened or written.
bool append_file(const std::filesystem::path& path, std::string_view bytes);

// When the process has no standard output or no standard error (started
// without a console), points the missing ones at `log_file`, opened for
// appending (the null device when it cannot be opened), line by line.
// Call before any other thread starts.
void redirect_missing_streams(const std::filesystem::path& log_file);

// Windows: a GUI program has no console, so a subcommand started from a
// command prompt calls this first: standard streams that were not handed
// over (redirected) are connected to the console of the parent process,
// and the console shows UTF-8; output is written as it is (no CR added
// before a line end). Without such a console (a double-click) only the
// latter. POSIX: nothing to do.
void attach_parent_console();

// Interrupts (Ctrl+C, and on POSIX also SIGTERM) end wait_for_interrupt().
// prepare_for_interrupts() must run before other threads start, so that no
// other thread receives them and ends the process abruptly.
// interrupt_self() delivers such an interrupt to this process, so that a
// thread in wait_for_interrupt() returns when the process ends on its own.
void prepare_for_interrupts();
void wait_for_interrupt();
void interrupt_self();

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Throws std::system_error.
int free_loopback_port();
// True only when something accepts connections on 127.0.0.1:`port` within
// `timeout`.
bool loopback_port_listening(int port, std::chrono::milliseconds timeout);

// Full paths of the installed Chromium-based browsers that can show an
// application window, Edge before Chrome (Chromium last where it exists).
// Windows: the fixed install locations. Linux: programs on PATH.
std::vector<std::filesystem::path> browser_candidates();

// Starts `program` with `args` as a process of its own: no console window,
// standard streams on the null device, not waited for. Returns its process
// id. Throws std::system_error when it cannot be started.
long start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Opens `url` with the system's handler for web addresses. Returns nullopt
// on success, else what went wrong.
std::optional<std::string> open_with_default_handler(const std::string& url);

// Opens `url` in the user's web browser; best effort, failures are silent.
void open_in_default_browser(const std::string& url);

// Whether standard output is a terminal (a console on Windows), and its
// width in columns (0 when unknown or not a terminal).
bool stdout_is_terminal();
std::size_t terminal_columns();

// A modal error box with a single OK button, waited for. Returns false when
// no box could be shown (no display, no dialog tool, or the call failed).
bool show_error_box(const std::string& title, const std::string& text);

struct TrayItem {
  std::string label;  // empty: a separator
  std::function<void()> action;
  bool is_default = false;  // run by a plain click on the icon
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::filesystem::path icon_file;  // used when it names an existing file
  Image drawn_icon;                 // else this image
  std::vector<TrayItem> items;
};

// Shows the icon and runs its menu on a thread of its own; item actions run
// on that thread. Returns false when the system or this build offers no
// tray. One icon per process.
bool start_tray(TraySpec spec);
// Removes the icon and ends its thread; callable from an item action.
void stop_tray();

}  // namespace abacor::desktop::platform
