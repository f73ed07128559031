/*
 * Routes all three kinds of box through one function, which calls the presenter set for this
 * process or, if that is empty, the platform's box.
 */
#include "gui/msgbox.h"

#include <mutex>

namespace kelvora::gui {
namespace {

std::mutex presenterMu;
BoxPresenter& presenter() {
  static BoxPresenter p;
  return p;
}

bool show(platform::BoxKind kind, std::string_view caption, std::string_view text) {
  BoxPresenter p;
  {
    // Only the copy is made under the lock; held while a box is open, it would block other tasks'
    // boxes.
    std::lock_guard lock(presenterMu);
    p = presenter();
  }
  if (p) return p(kind, caption, text);
  return platform::ShowMessageBox(kind, caption, text);
}

}  // namespace

void ShowErrMsgBox(std::string_view caption, std::string_view text) { show(platform::BoxKind::Error, caption, text); }
void ShowInfoMsgBox(std::string_view caption, std::string_view text) { show(platform::BoxKind::Info, caption, text); }
bool ShowConfirmBox(std::string_view caption, std::string_view text) {
  return show(platform::BoxKind::Confirm, caption, text);
}

void SetBoxPresenterForTesting(BoxPresenter p) {
  std::lock_guard lock(presenterMu);
  presenter() = std::move(p);
}

}  // namespace kelvora::gui
