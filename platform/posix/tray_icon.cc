#include "platform/tray_icon.h"

// No notification area: the console title (when a terminal shows it) and the
// status file are the views of the state.
namespace kelvora::platform {
void ShowTrayIcon(const TrayPlaces&, TrayLevel, std::string_view) {}
void UpdateTrayIcon(TrayLevel, std::string_view) {}
void RemoveTrayIcon() {}
}  // namespace kelvora::platform
