// Stopping on SIGINT, SIGTERM and SIGHUP: the handler only sets one flag, which the
// scan's monitor looks at ten times a second. A second signal ends the
// process at once, by the signal's default action.
#pragma once

namespace vauldry::scan {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE
// and SIGXFSZ, whose failed writes the scan handles (the entry does, once).
void install_stop_handlers();

// The first stopping signal received, or 0.
int stop_signal();

// Ends the process by the default action of the stopping signal received,
// as a second signal would.
[[noreturn]] void end_by_stop_signal();

}  // namespace vauldry::scan
