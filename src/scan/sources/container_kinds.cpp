// The containers this build opens, through Debian's libraries.
#include "scan/sources/archive_members.h"
#include "scan/sources/container.h"

namespace vauldry::scan {

std::vector<const ContainerKind*> container_kinds() {
  return {&ARCHIVES};
}

bool containers_supported() {
  return true;
}

}  // namespace vauldry::scan
