// The agent's icon in the notification area (Windows) while it runs: the
// program's icon with a green, yellow or red dot, the state's one-line
// summary as its tooltip, and a menu:
//   状態を表示  the program's `check` in a console window of its own
//   ログを開く  the log file in Notepad
//   フォルダを開く  the program's folder in Explorer
//   設定を変更...  `kelvora-tools settings` in a console of its own
//   サポート用の情報を保存...  `check -bundle` onto the Desktop, in a console
//   終了        asks, then runs the stop a console close runs
// A balloon tells when the state turns red (once per turn). The icon comes
// back when Explorer restarts, and goes at RemoveTrayIcon, a fatal stop and
// the end of the session (which also runs the stop requested from outside,
// as a console close does).
//
// POSIX has no such area: every call does nothing.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::platform {

enum class TrayLevel { Green, Yellow, Red };

struct TrayPlaces {
  std::string program;  // the program's path (状態を表示)
  std::string logFile;  // empty: no log file, the item is greyed
  std::string folder;   // the program's folder
};

// Shows the icon until RemoveTrayIcon. Returns at once; the icon's window
// lives on a task of its own, which waits for messages (nothing at rest).
void ShowTrayIcon(const TrayPlaces& places, TrayLevel level, std::string_view tip);
// Any task may call. A balloon with `tip` when the level turns red.
void UpdateTrayIcon(TrayLevel level, std::string_view tip);
// Any task may call, any number of times; also on the way to a fatal stop.
void RemoveTrayIcon();

}  // namespace kelvora::platform
