// Modal message boxes of the platform.
//
// Windows: a MessageBoxW owned by a hidden topmost window made for the box
// alone. Elsewhere: a console box on standard error that waits for one line
// on standard input (end of input closes the box; a question is answered
// yes only by "y" or "yes" in any letter case). Boxes of several tasks at
// once never interleave their text. A box blocks only the calling task.
#pragma once

#include <string_view>

namespace kelvora::platform {

enum class BoxKind { Error, Info, Confirm };

// Shows the box and returns after it was closed; true only for a Yes answer
// to a Confirm box.
bool ShowMessageBox(BoxKind kind, std::string_view caption, std::string_view text);

}  // namespace kelvora::platform
