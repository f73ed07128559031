// Opening a URL in the user's default browser, without waiting for it.
//
// Windows: "cmd /C start URL" with every "&" written as "^&" so the command
// interpreter does not split the address. POSIX: xdg-open, started without a
// shell; a machine without it on the search path is normal (a server, a
// minimal desktop) and is reported as NoOpener, not as an error.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kelvora::platform {

enum class BrowserStart { Started, NoOpener };

// Gives the error when the opener exists but could not be started.
// `openerFailed`, when set, is called later from another task if the opener
// ends with a failure (no browser configured, say).
Result<BrowserStart> OpenBrowser(const std::string& url, std::function<void()> openerFailed = {});

}  // namespace kelvora::platform
