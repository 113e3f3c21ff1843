#include "stop_signal.h"

#include <atomic>
#include <csignal>

namespace vauldry::scan {
namespace {

// Read by the monitor thread, so an atomic rather than a volatile
// sig_atomic_t, which only the interrupted thread may read; lock-free, so
// safe in a handler.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal_number) {
  if (received_signal.load() != 0) {
    std::signal(signal_number, SIG_DFL);  // the second one: end at once
    std::raise(signal_number);
    return;
  }
  received_signal.store(signal_number);
}

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked list read wakes up
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() {
  return received_signal.load();
}

}  // namespace vauldry::scan
