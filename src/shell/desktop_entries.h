// XDG desktop files written by the shell: the autostart entry (start at login), the
// scheme-handler entry for deep links and the user's mimeapps list, each written
// atomically. Writing spawns nothing: no desktop database tool runs.
#pragma once

#include "shell/atomic_write.h"
#include "shell/autostart.h"
#include "shell/mimeapps.h"
#include "shell/scheme_handler.h"
