#include <iostream>

#include "scan/scanner.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return vauldry::scan::run_scanner(argc, argv, std::cout, std::cerr);
}
