// Builds without a tray facility: the launcher reports the tray as
// unavailable and the window stays reachable through the browser.

#include "platform.h"

namespace abacor::desktop::platform {

bool start_tray(TraySpec) { return false; }
void stop_tray() {}

}  // namespace abacor::desktop::platform
