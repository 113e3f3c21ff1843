// What the tests know of report text: the banner line, and lines apart.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vauldry::test {

// The first line of every run, newline included.
inline const std::string BANNER_LINE =
    "Vauldry Detector, Copyright (C) 2026 the Vauldry Detector authors, MIT License \n";

// Splits report text into its lines, without the newline characters.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// How many times `part` occurs in `text`, overlaps included.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// What follows `label` on the first line of `text` that holds it, to the
// line's end; empty when no line does.
inline std::string text_after(const std::string& text, const std::string& label) {
  for (const std::string& line : split_lines(text)) {
    if (const std::size_t at = line.find(label); at != std::string::npos) {
      return line.substr(at + label.size());
    }
  }
  return "";
}

}  // namespace vauldry::test
