#include "stop_signal.h"

#include <csignal>

namespace vauldry::scan {
namespace {

volatile std::sig_atomic_t received_signal = 0;

extern "C" void on_stop_signal(int signal_number) {
  if (received_signal != 0) {
    std::signal(signal_number, SIG_DFL);  // the second one: end at once
    std::raise(signal_number);
    return;
  }
  received_signal = signal_number;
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
  return received_signal;
}

}  // namespace vauldry::scan
