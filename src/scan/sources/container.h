// Files that hold files (archives, mail, documents): a kind of container is
// found by a file's first bytes wherever the file lies (a folder, an image,
// another container), and yields its members as tasks of their own, read
// while the container is open. Each kind is a table of functions in a file
// of its own; the pipeline writes a container's record, then its members'
// records, in the order it yields them, before the next task's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "scan/records/left_out.h"
#include "scan/sources/file_reader.h"

namespace vauldry::scan {

// What a file's first read takes: enough for the signatures containers are
// known by (a tar header's magic at 257), in the one read a BMP's header
// needs anyway.
inline constexpr std::size_t CONTAINER_HEAD_SIZE = 512;

// Takes the next member of a container; false: stop yielding (a stop, or
// the output failed).
using YieldTask = std::function<bool(ScanTask member)>;

// What a hostile container may cost before it is given up, each an option.
struct ContainerLimits {
  unsigned depth = 8;                                      // containers inside containers
  std::uint64_t expanded_bytes = std::uint64_t{64} << 30;  // decoded, per file outside all
  std::uint64_t ratio = 1000;                              // decoded to stored, for a member
  std::uint64_t ratio_from = std::uint64_t{1} << 20;       // decoded past this
  std::uint64_t members = 1'000'000;                       // per container
};

struct ContainerOptions {
  ContainerLimits limits{};
  std::vector<std::string> passwords{};  // --password, tried in turn on encrypted members
  bool all = false;                      // every member is reported (--all)
};

struct ContainerKind;

// What a file outside all containers has cost in decoded bytes so far,
// shared by every container inside it. Lives while that file is expanded.
struct ExpansionBudget {
  std::uint64_t expanded = 0;
  bool exhausted = false;  // a limit was reached and said: nothing more is opened
};

// Where a container is being opened: the scan's options and stop, how deep
// it lies, what its outermost file has spent, and where members that get no
// record (links, folders' own entries) are counted.
struct ContainerContext {
  const ContainerOptions& options;
  const FileAccess& access;
  unsigned depth = 1;  // of its members: 1 for a container that lies in none
  ExpansionBudget& budget;
  std::function<void(MemberLeftOut reason)> left_out{};
  std::span<const ContainerKind* const> kinds{};  // what a member may be in turn
};

struct ContainerKind {
  const char* name;
  // Whether a file whose first bytes are `head` (CONTAINER_HEAD_SIZE, fewer
  // when the file is shorter) is one.
  bool (*recognises)(std::span<const std::uint8_t> head);
  // Yields the members of `container`, open as `file`, in a fixed order:
  // each a task whose source reads it through `file` and whose layers lie
  // inside `container_layers`, with `context.depth` and the budget set. False
  // when `yield` said stop.
  bool (*expand)(const ScanTask& container, const TaskFile& file,
                 const LayerChain& container_layers, const ContainerContext& context,
                 const YieldTask& yield);
};

// The first kind that recognises `head`, or none.
const ContainerKind* container_kind(std::span<const ContainerKind* const> kinds,
                                    std::span<const std::uint8_t> head);

// The kinds this build opens, in the order they are tried; none where the
// libraries are missing (the Windows build).
std::vector<const ContainerKind*> container_kinds();

// Whether this build opens containers; else the words it says instead.
bool containers_supported();
inline constexpr const char* CONTAINERS_UNAVAILABLE = "containers are not opened in this build";

}  // namespace vauldry::scan
