// A test helper for the launcher under Wine: it acts where a person would
// click. `desktop_probe message-box OUT.txt` waits for a message box, writes
// its title and text (UTF-8) to OUT.txt and presses OK; `desktop_probe
// tray-menu N` opens the tray icon's menu (as a right click on the icon
// does) and chooses its Nth item with the arrow keys and Enter, -N the Nth
// from the end (another
// process cannot read a menu's labels under Wine). Exit code 0 when done,
// 1 when the window never came.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT TRAY_CALLBACK = WM_APP + 1;  // desktop/platform_windows.cpp

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring text_of(HWND w) {
  wchar_t buf[2048];
  const int n = GetWindowTextW(w, buf, 2048);
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The first visible top-level window of `window_class`, waited for.
HWND wait_for(const wchar_t* window_class, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 100) {
    HWND w = FindWindowW(window_class, nullptr);
    if (w && IsWindowVisible(w)) return w;
    Sleep(100);
  }
  return nullptr;
}

bool write_out(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return true;
}

int message_box(const char* out) {
  HWND box = wait_for(L"#32770", 30000);
  if (!box) {
    std::fprintf(stderr, "desktop_probe: no message box\n");
    return 1;
  }
  std::string text = utf8(text_of(box)) + "\n";
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    text += utf8(text_of(child)) + "\n";
  }
  write_out(out, text);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return 0;
}

void key(WORD vk) {
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
  Sleep(150);
}

int tray_menu(int item) {
  HWND tray = nullptr;
  for (int i = 0; i < 300 && !tray; ++i, Sleep(100)) tray = FindWindowW(L"AbacorTrayWindow", nullptr);
  if (!tray) {
    std::fprintf(stderr, "desktop_probe: no tray window\n");
    return 1;
  }
  PostMessageW(tray, TRAY_CALLBACK, 1, WM_RBUTTONUP);
  HWND popup = wait_for(L"#32768", 10000);
  if (!popup) {
    std::fprintf(stderr, "desktop_probe: the tray menu did not open\n");
    return 1;
  }
  // From no selection, Down reaches the first item and Up the last.
  SetForegroundWindow(popup);
  for (int i = 0; i < item; ++i) key(VK_DOWN);
  for (int i = 0; i < -item; ++i) key(VK_UP);
  key(VK_RETURN);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string command = argc > 1 ? utf8(argv[1]) : "";
  if (command == "message-box" && argc == 3) return message_box(utf8(argv[2]).c_str());
  if (command == "tray-menu" && argc == 3) return tray_menu(_wtoi(argv[2]));
  std::fprintf(stderr, "usage: desktop_probe message-box OUT | tray-menu N\n");
  return 2;
}
