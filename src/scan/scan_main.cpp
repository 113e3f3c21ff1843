#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

#include "scan/scanner.h"
#include "scan/stop_signal.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  vauldry::scan::install_stop_handlers();
  vauldry::scan::StatusTerminal terminal;
  terminal.is_terminal = isatty(STDERR_FILENO) == 1;
  winsize size{};
  if (terminal.is_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    terminal.columns = size.ws_col;
  }
  return vauldry::scan::run_scanner(argc, argv, std::cout, std::cerr, terminal);
}
