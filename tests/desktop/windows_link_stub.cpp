// Linked with the Windows platform layer by windows_build_check.sh: every
// operation the launcher uses must be defined there, not only declared.

#include "platform.h"

using namespace abacor::desktop::platform;

int main(int argc, char**) {
  if (argc < 100) return 0;  // never runs; the references are what count
  (void)current_process_id();
  (void)process_liveness(1);
  (void)move_if_absent("a", "b");
  (void)append_file("a", "b");
  redirect_missing_streams("a");
  prepare_for_interrupts();
  wait_for_interrupt();
  interrupt_self();
  (void)free_loopback_port();
  (void)loopback_port_listening(1, std::chrono::milliseconds(1));
  (void)browser_candidates();
  (void)start_detached("a", {});
  (void)open_with_default_handler("a");
  open_in_default_browser("a");
  (void)show_error_box("a", "b");
  (void)start_tray(TraySpec{});
  stop_tray();
  return 0;
}
