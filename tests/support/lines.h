// Splits report text into its lines, without the newline characters.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vauldry::test {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace vauldry::test
