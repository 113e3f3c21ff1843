#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "scan/scanner.h"
#include "scan/sources/file_reader.h"
#include "scan/stop_signal.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>
#include <cstdlib>

#include "scan/sources/wtf8.h"

// Arguments arrive in UTF-16 and become WTF-8, the scanner's bytes for names.
// Records go out as they are made: standard output in binary mode (each
// format carries its own line ends) and UTF-8 on the console.
int wmain(int argc, wchar_t** argv) {
  std::ios::sync_with_stdio(false);
  // The status line and notices are written by the monitor's thread while
  // the workers write records: writing to standard error must not flush
  // standard output's buffer from that thread.
  std::cerr.tie(nullptr);
  _setmode(_fileno(stdout), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  vauldry::scan::install_stop_handlers();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view argument = argv[i];
    arguments.push_back(vauldry::scan::wtf8_of(std::u16string(argument.begin(), argument.end())));
  }
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  vauldry::scan::StatusTerminal terminal;
  const HANDLE status = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  DWORD mode = 0;
  terminal.is_terminal = GetConsoleMode(status, &mode) != 0;
  if (terminal.is_terminal) {
    // The status line redraws itself with escape sequences.
    SetConsoleMode(status, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    if (GetConsoleScreenBufferInfo(status, &screen) != 0) {
      terminal.columns = static_cast<std::size_t>(screen.srWindow.Right - screen.srWindow.Left + 1);
    }
  }
  // Records go straight to standard output's descriptor, a whole record at
  // a time.
  vauldry::scan::FileAccess access = vauldry::scan::system_file_access();
  access.output = _fileno(stdout);
  return vauldry::scan::run_scanner(argc, pointers.data(), std::cout, std::cerr, terminal, access);
}

#else

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A standard descriptor that was closed (`<&-`) must not be taken by the
// first file the scan opens: a list read from "-" would read that file, and
// records would go into it. Each gets /dev/null opened the wrong way round,
// so using it still fails as a closed one does (EBADF).
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);  // the lowest free: `fd`
    }
  }
}

// The disk-image library turns every FAT time it reads into local time
// with mktime(), and glibc reads the time zone file again on each call
// while TZ is unset (a stat per file: a third of a FAT image's scan). Set
// to the same zone, it is read once. Before any thread starts.
void fix_time_zone() {
  if (std::getenv("TZ") == nullptr) {
    setenv("TZ", ":/etc/localtime", 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  fix_time_zone();
  std::ios::sync_with_stdio(false);
  // The status line and notices are written by the monitor's thread while
  // the workers write records: writing to standard error must not flush
  // standard output's buffer from that thread.
  std::cerr.tie(nullptr);
  vauldry::scan::install_stop_handlers();
  vauldry::scan::StatusTerminal terminal;
  terminal.is_terminal = isatty(STDERR_FILENO) == 1;
  winsize size{};
  if (terminal.is_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    terminal.columns = size.ws_col;
  }
  // Records go straight to standard output's descriptor, a whole record at
  // a time.
  vauldry::scan::FileAccess access = vauldry::scan::system_file_access();
  access.output = STDOUT_FILENO;
  return vauldry::scan::run_scanner(argc, argv, std::cout, std::cerr, terminal, access);
}

#endif
