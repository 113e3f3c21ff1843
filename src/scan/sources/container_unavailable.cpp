// A build without the container libraries (Windows): files that hold files
// are scanned as files, and the summary and --help say so.
#include "scan/sources/container.h"

namespace vauldry::scan {

std::vector<const ContainerKind*> container_kinds() {
  return {};
}

bool containers_supported() {
  return false;
}

}  // namespace vauldry::scan
