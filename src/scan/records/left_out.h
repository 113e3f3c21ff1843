// Why an image walk left a name out: every name a file system lists that
// gets no record is counted under its reason, so the summary and the report
// account for each one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vauldry::scan {

enum class LeftOut {
  reallocated,        // a deleted name whose metadata a live file has taken over
  not_a_file,         // a link, a device, a FIFO, a socket, a name without a type
  volume_label,       // a FAT volume label entry, which holds no data
  no_metadata,        // its metadata cannot be read
  folder_met_before,  // a folder already walked (a second name, a loop)
};

inline constexpr std::size_t LEFT_OUT_REASONS = 5;

using LeftOutCounts = std::array<std::uint64_t, LEFT_OUT_REASONS>;

inline void count_left_out(LeftOutCounts& counts, LeftOut reason) {
  ++counts[static_cast<std::size_t>(reason)];
}

// The reason as the summary and the report name it, after a count.
constexpr const char* left_out_text(LeftOut reason) {
  switch (reason) {
    case LeftOut::reallocated:
      return "deleted names of reallocated metadata";
    case LeftOut::not_a_file:
      return "not regular files (links, devices, virtual files, no type)";
    case LeftOut::volume_label:
      return "volume labels";
    case LeftOut::no_metadata:
      return "names whose metadata cannot be read";
    case LeftOut::folder_met_before:
      return "folders met before";
  }
  return "";
}

// Why a container's member was not scanned: an error record says so, or, for
// an entry that holds no file data, only the count.
enum class MemberLeftOut {
  not_a_file,  // a link, a device, a FIFO: an entry with no data of its own
  encrypted,   // no --password opens it
  damaged,     // the container is cut short or corrupt there
  limit,       // a limit was reached: nesting, decoded bytes, ratio, members
};

inline constexpr std::size_t MEMBER_LEFT_OUT_REASONS = 4;

using MemberLeftOutCounts = std::array<std::uint64_t, MEMBER_LEFT_OUT_REASONS>;

// The reason as the summary and the report name it, after a count.
constexpr const char* member_left_out_text(MemberLeftOut reason) {
  switch (reason) {
    case MemberLeftOut::not_a_file:
      return "not regular files (links, devices)";
    case MemberLeftOut::encrypted:
      return "encrypted";
    case MemberLeftOut::damaged:
      return "in damaged containers";
    case MemberLeftOut::limit:
      return "past a limit";
  }
  return "";
}

}  // namespace vauldry::scan
