// Name escaping: a name in an image as the records show it.
#include "scan/sources/shown_name.h"

#include <algorithm>
#include <initializer_list>

namespace vauldry::scan {

std::string shown_name(std::string_view name, bool streams) {
  const auto looks_escaped = [name] {
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return std::ranges::any_of(
        std::initializer_list<std::string_view>{"%2F", "%25", "%3A", "%24", "%00"},
        [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
  };
  // Every mark holds '%': a name without one is never taken for a shown form.
  const bool plain = name.find('/') == std::string_view::npos &&
                     (!streams || name.find(':') == std::string_view::npos) &&
                     (name.find('%') == std::string_view::npos || !looks_escaped());
  if (plain) {
    return std::string(name);
  }
  std::string shown;
  for (const char c : name) {
    if (c == '%') {
      shown += "%25";
    } else if (c == '/') {
      shown += "%2F";
    } else if (c == ':' && streams) {
      shown += "%3A";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace vauldry::scan
