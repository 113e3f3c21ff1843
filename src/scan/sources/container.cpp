/*
 * Matches a file's first bytes against container kinds in the caller's order.
 */
#include "scan/sources/container.h"

namespace vauldry::scan {

const ContainerKind* container_kind(std::span<const ContainerKind* const> kinds,
                                    std::span<const std::uint8_t> head) {
  for (const ContainerKind* kind : kinds) {
    // An earlier kind wins over later matches.
    if (kind->recognises(head)) {
      return kind;
    }
  }
  return nullptr;
}

}  // namespace vauldry::scan
