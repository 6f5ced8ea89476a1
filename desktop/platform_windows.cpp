// Windows. Only the Win32 API is used for threads here, so that the file
// builds with every MinGW thread model as well as with MSVC. Texts cross the
// API as UTF-16; everything the launcher hands in and gets back is UTF-8.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
// This must be defined before windows.h is included, because the headers use it to decide which
// declarations to expose. 0x0601 stands for Windows 7.
#define _WIN32_WINNT 0x0601
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "browser_candidates.h"
#include "platform.h"

namespace abacor::desktop::platform {

namespace fs = std::filesystem;

namespace {

// The liveness query's access right and the exit code of a process that is
// still active.
constexpr DWORD QUERY_LIMITED_INFORMATION = 4096;
constexpr DWORD STILL_ACTIVE_CODE = 259;
// Error icon with a single OK button.
constexpr UINT ERROR_BOX_STYLE = 16;
// Messages from WM_APP upwards are left to applications, so this number cannot collide with a
// system message reaching the tray window.
constexpr UINT TRAY_CALLBACK = WM_APP + 1;

// The first call measures and the second converts. Passing the length explicitly keeps a
// terminator out of the count: the two bytes of "é" give n = 1. Empty input returns early because
// the API rejects a length of 0.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Mirrors widen with the same two calls; here one UTF-16 unit can need several bytes, so "é" gives
// n = 2.
std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// A variable that is not set gives nullopt. The measuring call counts the terminator but the
// reading call does not: for the value C:\X, n is 5 and got is 4, so the resize drops the extra
// character.
std::optional<std::wstring> wenv(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return value;
}

// Reads the calling thread's last error code, which a later API call may overwrite, so call it
// directly after the failure.
std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Owns one kernel handle and closes it on scope exit, including when an exception leaves the
// function. Null and INVALID_HANDLE_VALUE both count as "no handle", since OpenProcess reports
// failure with the first and CreateFileW with the second.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Quotes one argument the way the C runtime splits command lines:
// backslashes are literal except before a quote, where they are doubled.
std::wstring quote_argument(const std::wstring& arg) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Length of the current run of backslashes. They are held back because how many to write depends
  // on the character that follows.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the run and adds one backslash to escape the quote itself: one backslash before a
      // quote becomes 1 * 2 + 1 = 3.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so a trailing run is doubled too. Otherwise the folder "C:\a b\"
  // would escape its own closing quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

struct Winsock {
  bool ok = false;
  Winsock() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
};

// The function-local static runs WSAStartup once, on first use, even if several threads arrive
// together. Later calls return the remembered result.
bool winsock_ready() {
  static Winsock winsock;
  return winsock.ok;
}

// Port and address are stored in network byte order. Port 0 asks the system to choose a port when
// the socket is bound.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Created by prepare_for_interrupts and shared by the console handler, interrupt_self and
// wait_for_interrupt. Null means that no event exists yet.
HANDLE interrupt_event = nullptr;

// Windows calls this on a separate thread, so it just signals the waiting one. TRUE stops further
// handling, which would otherwise end the process; FALSE passes other events to the next handler.
BOOL WINAPI on_console_event(DWORD type) {
  if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) && interrupt_event) {
    SetEvent(interrupt_event);
    return TRUE;
  }
  return FALSE;
}

bool shell_open(const std::string& url) {
  // Some URL handlers are COM objects and want an apartment on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // A successful CoInitializeEx must be balanced, including when COM was already initialized on
  // this thread. A failed one must not be.
  if (SUCCEEDED(com)) CoUninitialize();
  // ShellExecuteW returns a number dressed up as a handle; values up to 32 are error codes.
  return result > 32;
}

}  // namespace

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

Liveness process_liveness(long pid) {
  // A value outside the DWORD range would be cut down by the cast below and could name an
  // unrelated process.
  if (pid <= 0 || static_cast<unsigned long long>(pid) > 0xFFFFFFFFull) return Liveness::ended;
  Handle process(OpenProcess(QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return Liveness::ended;
  DWORD code = 0;
  // The process could be opened but not queried, so neither of the other answers would be
  // justified.
  if (!GetExitCodeProcess(process.get(), &code)) return Liveness::unknown;
  return code == STILL_ACTIVE_CODE ? Liveness::running : Liveness::ended;
}

// Returns true when the source now stands at the target and false when the target already existed;
// other failures throw. The source path is used up in each case, because a failed move deletes it.
bool move_if_absent(const fs::path& source, const fs::path& target) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (MoveFileExW(source.c_str(), target.c_str(), 0)) return true;
  // Saved before DeleteFileW, which can replace the last error.
  const DWORD err = GetLastError();
  DeleteFileW(source.c_str());
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  throw std::system_error(static_cast<int>(err), std::system_category(),
                          "cannot create " + narrow(target.wstring()));
}

// Creates the file if needed. With append access alone, each write goes to the current end of the
// file, and the share flags let other processes read, write, rename or delete it meanwhile. A
// short write counts as failure.
bool append_file(const fs::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         written == bytes.size();
}

void redirect_missing_streams(const fs::path& log_file) {
  const auto missing = [](DWORD which, FILE* stream) {
    const HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE || _fileno(stream) < 0;
  };
  const bool out_missing = missing(STD_OUTPUT_HANDLE, stdout);
  const bool err_missing = missing(STD_ERROR_HANDLE, stderr);
  // With both streams present nothing is redirected; just the console code page is set to match
  // the UTF-8 output.
  if (!out_missing && !err_missing) {
    SetConsoleOutputCP(CP_UTF8);
    return;
  }
  const auto reopen = [&log_file](FILE* stream, DWORD which) {
    // Binary mode keeps the UTF-8 bytes as they are.
    if (!_wfreopen(log_file.c_str(), L"ab", stream)) _wfreopen(L"NUL", L"wb", stream);
    // No line buffering on Windows: unbuffered is the closest to a flush
    // at every line end.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    // Reopening changes the C stream. The Win32 standard handle is updated as well, so that code
    // using GetStdHandle reaches the same file.
    const int fd = _fileno(stream);
    if (fd >= 0) SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  };
  if (out_missing) reopen(stdout, STD_OUTPUT_HANDLE);
  if (err_missing) reopen(stderr, STD_ERROR_HANDLE);
}

void attach_parent_console() {
  const auto handed_over = [](DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
  };
  // Recorded before AttachConsole, which can itself change the standard handles. Streams the
  // parent redirected to a file or pipe thus stay as they are.
  const bool out = handed_over(STD_OUTPUT_HANDLE);
  const bool err = handed_over(STD_ERROR_HANDLE);
  if (!(out && err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    // The console's own devices for the streams not handed over.
    if (!out && _wfreopen(L"CONOUT$", L"wb", stdout)) std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!err && _wfreopen(L"CONOUT$", L"wb", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (!handed_over(STD_INPUT_HANDLE)) _wfreopen(L"CONIN$", L"rb", stdin);
  }
  SetConsoleOutputCP(CP_UTF8);
  // Binary mode: the UTF-8 bytes as they are, and line ends as on every
  // other system (a table, a status line or an export read by another
  // program gets no CR before each LF; the console needs none).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The event exists before the handler is registered, so the handler finds it. It is a manual-reset
// event: an interrupt that arrives before wait_for_interrupt stays signalled and is not lost. A
// second call reuses the event.
void prepare_for_interrupts() {
  if (!interrupt_event) interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_interrupt() {
  if (interrupt_event) {
    WaitForSingleObject(interrupt_event, INFINITE);
    return;
  }
  // Without an event there is nothing to wait on, so the thread sleeps on, an hour at a time.
  for (;;) Sleep(60 * 60 * 1000);
}

// Sets the same event as Ctrl+C, so wait_for_interrupt returns in the same way.
void interrupt_self() {
  if (interrupt_event) SetEvent(interrupt_event);
}

// Binds to port 0, lets the system pick a number and reads it back with getsockname. The socket is
// closed before returning so that the caller can bind the port itself.
int free_loopback_port() {
  if (!winsock_ready()) throw std::system_error(WSAGetLastError(), std::system_category(), "WSAStartup");
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because closesocket may change the last error.
    const int err = WSAGetLastError();
    closesocket(s);
    throw std::system_error(err, std::system_category(), "bind 127.0.0.1:0");
  }
  closesocket(s);
  return ntohs(addr.sin_port);
}

// Tries to connect without blocking, so that the wait is limited by the timeout and not by the
// system's own connect limit. Any setup failure counts as not listening.
bool loopback_port_listening(int port, std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return false;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in addr = loopback(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // WSAEWOULDBLOCK means the connection is still being made; another error is a final no.
  if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000};
    // Winsock reports a finished connection in the writable set and a refused one in the failed
    // set. A timeout returns 0. The first argument is ignored on Windows.
    ok = select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable);
  }
  closesocket(s);
  return ok;
}

// The candidate list works with UTF-8 names and values, so the lookup converts in both directions
// around wenv.
std::vector<fs::path> browser_candidates() {
  return windows_browser_candidates([](const std::string& name) -> std::optional<std::string> {
    const auto value = wenv(widen(name).c_str());
    if (!value) return std::nullopt;
    return narrow(*value);
  });
}

long start_detached(const fs::path& program, const std::vector<std::string>& args) {
  // By convention the first word of the command line is the program itself, which the child sees
  // as argv[0].
  std::wstring command = quote_argument(program.wstring());
  for (const auto& a : args) command += L" " + quote_argument(widen(a));

  // A handle must be inheritable itself before it may appear in the handle list below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  Handle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid() || !null_out.valid()) throw last_error("cannot open the null device");

  // Only the two null-device handles are inherited. Sockets are inheritable
  // by default, and a browser that inherited the service's listening socket
  // would hold the port after this process ends.
  HANDLE inherited[] = {null_in.get(), null_out.get()};
  SIZE_T size = 0;
  // This call is expected to fail; it just reports the size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    throw last_error("InitializeProcThreadAttributeList");
  }
  // Declared after the list is initialized, so it deletes a valid list on every later exit. Locals
  // are destroyed in reverse order, so buffer and inherited outlive it.
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    throw last_error("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which together with EXTENDED_STARTUPINFO_PRESENT makes
  // CreateProcessW read the attribute list.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = null_out.get();
  startup.StartupInfo.hStdError = null_out.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance must be
  // TRUE for the handle list to apply. The new process group keeps a Ctrl+C pressed here from
  // reaching the child.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &info)) {
    throw last_error("cannot start " + narrow(program.wstring()));
  }
  // Closing these handles does not end the child; it just gives up this process's references.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
}

// Nullopt means success; a string is the error message.
std::optional<std::string> open_with_default_handler(const std::string& url) {
  if (shell_open(url)) return std::nullopt;
  return "ShellExecute could not open " + url;
}

void open_in_default_browser(const std::string& url) { shell_open(url); }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

std::size_t terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // _isatty also accepts other character devices such as NUL, so the console query has the last
  // word. 0 means that no width is known.
  if (!stdout_is_terminal() || !GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 119 give 120 columns.
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

bool show_error_box(const std::string& title, const std::string& text) {
  return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), ERROR_BOX_STYLE) != 0;
}

// ---- Tray: a notification-area icon owned by a hidden window on its own
// thread, which also runs the menu.

namespace {

// Shared by the thread that calls start_tray and the tray thread. The starter fills in spec and
// ready before the thread exists, then waits on ready before it reads started.
struct Tray {
  TraySpec spec;
  HWND window = nullptr;
  HICON icon = nullptr;
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  HANDLE ready = nullptr;
  bool started = false;
  UINT taskbar_created = 0;
  // Tells WM_DESTROY whether there is an icon to remove.
  bool icon_added = false;
};

Tray* tray = nullptr;

NOTIFYICONDATAW icon_data(const Tray& t) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = t.window;
  // Window and uID together identify the icon, so adding and deleting must use the same pair.
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  data.uCallbackMessage = TRAY_CALLBACK;
  data.hIcon = t.icon;
  const std::wstring tip = widen(t.spec.tooltip);
  // Long tooltips are cut. The zeroed structure keeps the last character as terminator.
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  return data;
}

void run_item(std::size_t index) {
  if (tray && index < tray->spec.items.size() && tray->spec.items[index].action) {
    tray->spec.items[index].action();
  }
}

void show_menu(HWND window) {
  HMENU menu = CreatePopupMenu();
  for (std::size_t i = 0; i < tray->spec.items.size(); ++i) {
    const TrayItem& item = tray->spec.items[i];
    if (item.label.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // Identifiers start at 1 because TrackPopupMenu returns 0 when nothing is chosen. Item 0
      // gets identifier 1, and chosen - 1 leads back to it.
      AppendMenuW(menu, MF_STRING, i + 1, widen(item.label).c_str());
      if (item.is_default) SetMenuDefaultItem(menu, static_cast<UINT>(i + 1), FALSE);
    }
  }
  POINT at;
  GetCursorPos(&at);
  // Without this the menu does not close when the user clicks elsewhere.
  SetForegroundWindow(window);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window,
                     nullptr));
  // The menu is freed before the action runs, since the action may call stop_tray and destroy the
  // window.
  DestroyMenu(menu);
  if (chosen > 0) run_item(chosen - 1);
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (tray && message == TRAY_CALLBACK) {
    // For this callback the low word of lparam holds the mouse message.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
        // A left click runs the first default item; without one it does nothing.
        for (std::size_t i = 0; i < tray->spec.items.size(); ++i) {
          if (tray->spec.items[i].is_default) {
            run_item(i);
            break;
          }
        }
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu(window);
        return 0;
      default:
        return 0;
    }
  }
  // This number is registered at run time, so it cannot be a case label. 0 means that registration
  // failed.
  if (tray && message == tray->taskbar_created && tray->taskbar_created != 0) {
    // Explorer restarted: the notification area forgot every icon.
    NOTIFYICONDATAW data = icon_data(*tray);
    Shell_NotifyIconW(NIM_ADD, &data);
    return 0;
  }
  if (message == WM_CLOSE) {
    // A window can be destroyed just by the thread that created it, which is why stop_tray posts
    // WM_CLOSE from other threads.
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    if (tray && tray->icon_added) {
      NOTIFYICONDATAW data = icon_data(*tray);
      Shell_NotifyIconW(NIM_DELETE, &data);
      tray->icon_added = false;
    }
    // Makes GetMessageW return 0, which ends the loop in tray_thread.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HICON load_icon(const TraySpec& spec) {
  std::error_code ec;
  // The error_code overload keeps a bad path from throwing on this thread; a missing or unloadable
  // file falls back to the drawn icon.
  if (!spec.icon_file.empty() && fs::is_regular_file(spec.icon_file, ec)) {
    if (HANDLE h = LoadImageW(nullptr, spec.icon_file.c_str(), IMAGE_ICON, 0, 0,
                              LR_LOADFROMFILE | LR_DEFAULTSIZE)) {
      return static_cast<HICON>(h);
    }
  }
  // The icon resource is the .ico file without its 22-byte directory.
  std::string ico = encode_ico(spec.drawn_icon);
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(ico.data() + 22),
                                  static_cast<DWORD>(ico.size() - 22), TRUE, 0x00030000,
                                  spec.drawn_icon.width, spec.drawn_icon.height, LR_DEFAULTCOLOR);
}

DWORD WINAPI tray_thread(LPVOID) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = tray_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"AbacorTrayWindow";
  RegisterClassW(&window_class);
  // Created without WS_VISIBLE, so it stays hidden. It is still a top-level window, as it must be
  // to receive the TaskbarCreated broadcast.
  tray->window = CreateWindowW(window_class.lpszClassName, widen(tray->spec.tooltip).c_str(), 0, 0, 0,
                               0, 0, nullptr, nullptr, instance, nullptr);
  tray->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  tray->icon = load_icon(tray->spec);
  if (tray->window && tray->icon) {
    NOTIFYICONDATAW data = icon_data(*tray);
    tray->icon_added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }
  // Set before the event is signalled, because start_tray reads it as soon as it wakes.
  tray->started = tray->icon_added;
  SetEvent(tray->ready);
  if (!tray->started) {
    if (tray->window) DestroyWindow(tray->window);
    return 1;
  }
  MSG message;
  // Stops on 0, for the quit message, and on -1, for an error.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

// Waits for the tray thread to end and frees what it owned.
void finish_tray() {
  if (tray->thread) {
    // The window procedure uses tray until its thread ends, so the wait must come before the
    // delete. On the tray thread itself this would wait forever.
    WaitForSingleObject(tray->thread, INFINITE);
    CloseHandle(tray->thread);
  }
  CloseHandle(tray->ready);
  if (tray->icon) DestroyIcon(tray->icon);
  delete tray;
  tray = nullptr;
}

}  // namespace

bool start_tray(TraySpec spec) {
  if (tray) return false;
  tray = new Tray{};
  tray->spec = std::move(spec);
  tray->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  tray->thread = CreateThread(nullptr, 0, tray_thread, nullptr, 0, &tray->thread_id);
  // Without a thread nobody would signal ready. The wait ends on failure too, since tray_thread
  // sets the event either way.
  if (tray->thread) WaitForSingleObject(tray->ready, INFINITE);
  if (!tray->thread || !tray->started) {
    finish_tray();
    return false;
  }
  return true;
}

void stop_tray() {
  if (!tray) return;
  if (GetCurrentThreadId() == tray->thread_id) {
    // From a menu action: remove the icon now, since the process may end
    // before the message loop runs again.
    DestroyWindow(tray->window);
    return;
  }
  // Posting returns at once; finish_tray then waits until the tray thread has removed the icon and
  // left its loop.
  PostMessageW(tray->window, WM_CLOSE, 0, 0);
  finish_tray();
}

}  // namespace abacor::desktop::platform
