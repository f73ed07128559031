// Modal message boxes for the clinic staff.
//
// Each blocks the calling task until the box is closed; other tasks go on.
// Texts are UTF-8. The caption is the product name "ケルボラ" except where a
// caller says otherwise (the worker supervisor uses the worker's title).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/message_box.h"

namespace kelvora::gui {

inline constexpr std::string_view kCaption = "ケルボラ";

void ShowErrMsgBox(std::string_view caption, std::string_view text);
void ShowInfoMsgBox(std::string_view caption, std::string_view text);
// True only when the user chose Yes.
bool ShowConfirmBox(std::string_view caption, std::string_view text);

// Replaces the platform's boxes within this process (tests); an empty
// function restores them.
using BoxPresenter = std::function<bool(platform::BoxKind, std::string_view caption, std::string_view text)>;
void SetBoxPresenterForTesting(BoxPresenter p);

}  // namespace kelvora::gui
