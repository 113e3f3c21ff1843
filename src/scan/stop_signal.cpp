#include "scan/stop_signal.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace vauldry::scan {
namespace {

// Read by the monitor thread, so an atomic rather than a volatile
// sig_atomic_t, which only the interrupted thread may read; lock-free, so
// safe in a handler.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

#ifndef _WIN32

extern "C" void on_stop_signal(int signal_number) {
  if (received_signal.load() != 0) {
    std::signal(signal_number, SIG_DFL);  // the second one: end at once
    std::raise(signal_number);
    return;
  }
  received_signal.store(signal_number);
}

#else

// Ctrl-C, Ctrl-Break and closing the console: the console's own thread calls
// this. The first is taken as SIGINT (Ctrl-C) or SIGTERM; a second Ctrl-C
// falls through to the default handler, which ends the process at once.
BOOL WINAPI on_console_event(DWORD event) {
  if (received_signal.load() != 0 && event == CTRL_C_EVENT) {
    return FALSE;
  }
  received_signal.store(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

#endif

}  // namespace

void install_stop_handlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked list read wakes up
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);  // the terminal went away: ended as SIGTERM ends it
  // A reader gone (EPIPE) and a file size limit reached (EFBIG) are failed
  // writes the scan handles, not ends without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

int stop_signal() {
  return received_signal.load();
}

void end_by_stop_signal() {
  const int signal_number = received_signal.load();
#ifndef _WIN32
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
#endif
  std::_Exit(128 + signal_number);  // where the default action does not end the process
}

}  // namespace vauldry::scan
