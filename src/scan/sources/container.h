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

#include "scan/sources/file_reader.h"

namespace vauldry::scan {

// Takes the next member of a container; false: stop yielding (a stop, or
// the output failed).
using YieldTask = std::function<bool(ScanTask member)>;

struct ContainerKind {
  const char* name;
  // Whether a file whose first bytes are `head` (HEADER_PREFIX_SIZE, fewer
  // when the file is shorter) is one.
  bool (*recognises)(std::span<const std::uint8_t> head);
  // Yields the members of `container`, open as `file`, in a fixed order:
  // each a task whose source reads it through `file` and whose layers lie
  // inside `container_layers`. False when `yield` said stop.
  bool (*expand)(const ScanTask& container, const TaskFile& file,
                 const LayerChain& container_layers, const YieldTask& yield);
};

// The first kind that recognises `head`, or none.
const ContainerKind* container_kind(std::span<const ContainerKind* const> kinds,
                                    std::span<const std::uint8_t> head);

}  // namespace vauldry::scan
