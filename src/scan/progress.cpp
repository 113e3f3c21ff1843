#include "scan/progress.h"

#include <cmath>
#include <cstdio>

#include "scan/records/output_format.h"
#include "scan/sources/container.h"

namespace vauldry::scan {
namespace {

// "N hidden" says "(K in known sets)" after it only when sets were given
// (or K is not 0), so the words of a scan without them stay as they were.
std::string counts(const ScanTotals& totals) {
  const std::string known = totals.known_sets || totals.known > 0
                                ? " (" + std::to_string(totals.known) + " in known sets)"
                                : std::string{};
  return std::to_string(totals.examined) + " files, " + std::to_string(totals.bitmaps) + " BMPs, " +
         std::to_string(totals.hidden) + " hidden" + known + ", " + std::to_string(totals.errors) +
         " errors";
}

// Characters, not bytes: a UTF-8 continuation byte does not count.
std::size_t width_of(const std::string& text) {
  std::size_t width = 0;
  for (const char c : text) {
    width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return width;
}

// The last `width` characters of `text`, with "..." in front when cut.
std::string tail_of(const std::string& text, std::size_t width) {
  if (width_of(text) <= width) {
    return text;
  }
  // No room for text beside the dots; returning here also keeps the unsigned `width - 3` below
  // from wrapping.
  if (width <= 3) {
    return std::string(width, '.');
  }
  std::size_t keep = 0;
  std::size_t at = text.size();
  // Walks back from the end and stops only on a character's first byte, so the cut never splits a
  // UTF-8 sequence.
  while (at > 0 && keep < width - 3) {
    --at;
    keep += (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 ? 1 : 0;
  }
  return "..." + text.substr(at);
}

}  // namespace

std::string progress_line(const ScanTotals& totals, const std::string& path, std::size_t columns,
                          const std::string& stage) {
  // Before any time has passed the rate is 0, not a division by zero.
  const double rate =
      totals.seconds > 0 ? static_cast<double>(totals.examined) / totals.seconds : 0;
  const std::string line = counts(totals) + ", " + std::to_string(std::llround(rate)) + " files/s";
  // One column stays free, so the cursor never wraps to a new line.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  std::string shown = tail_of(line, room);
  const std::string doing = stage.empty() ? display_path(path) : stage;
  // The strict comparison leaves the path at least one column after the two spaces: with room 79
  // and counts 50 wide, it gets 27.
  if (!doing.empty() && width_of(shown) + 2 < room) {
    shown += "  " + tail_of(doing, room - width_of(shown) - 2);
  }
  return std::string("\r") + shown + "\x1b[K";
}

std::string summary_line(const ScanTotals& totals) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", totals.seconds);
  std::string line = "vauldry-scan: " + how_the_run_ended(totals) + ": " + counts(totals) + "; " +
                     human_bytes(totals.bytes_read) + " read in " + seconds;
  const auto& judged = totals.plausibility;
  if (judged[0] + judged[1] + judged[2] > 0) {
    line += "; findings: " + std::to_string(judged[0]) + " likely, " + std::to_string(judged[1]) +
            " cover-like, " + std::to_string(judged[2]) + " undecided";
  }
  if (!containers_supported()) {
    line += std::string("; ") + CONTAINERS_UNAVAILABLE;
  }
  std::uint64_t left_out = 0;
  for (const std::uint64_t count : totals.members_left_out) {
    left_out += count;
  }
  if (totals.containers + totals.members + left_out > 0) {
    line += "; containers: " + std::to_string(totals.containers) + " opened, " +
            std::to_string(totals.members) + " members scanned";
    const char* among = ", members left out: ";
    for (std::size_t reason = 0; reason < MEMBER_LEFT_OUT_REASONS; ++reason) {
      if (totals.members_left_out[reason] != 0) {
        line += among + std::to_string(totals.members_left_out[reason]) + " " +
                member_left_out_text(static_cast<MemberLeftOut>(reason));
        among = ", ";
      }
    }
  }
  // What image walks gave no record, reason by reason, where any.
  const char* separator = "; left out of image walks: ";
  for (std::size_t reason = 0; reason < LEFT_OUT_REASONS; ++reason) {
    if (totals.image_left_out[reason] != 0) {
      line += separator + std::to_string(totals.image_left_out[reason]) + " " +
              left_out_text(static_cast<LeftOut>(reason));
      separator = ", ";
    }
  }
  return line + "\n";
}

}  // namespace vauldry::scan
