// Resource numbers of the notification-area icons, shared by the program's
// resource script and the icon's code. Plain defines: the resource compiler
// reads this file too.
#pragma once

#define KELVORA_ICON_PROGRAM 1
#define KELVORA_ICON_GREEN 2
#define KELVORA_ICON_YELLOW 3
#define KELVORA_ICON_RED 4
