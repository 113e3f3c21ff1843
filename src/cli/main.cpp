/*
 * Hands the command line and standard streams to run_detector unchanged.
 */
#include <iostream>

#include "front_end.h"

int main(int argc, char** argv) {
  return vauldry::run_detector(argc, argv, std::cout, std::cerr);
}
