// The containers this build opens, through Debian's libraries.
#include "scan/sources/archive_members.h"
#include "scan/sources/container.h"
#include "scan/sources/mail_messages.h"
#include "scan/sources/ole_streams.h"

namespace vauldry::scan {

std::vector<const ContainerKind*> container_kinds() {
  return {&ARCHIVES, &MAIL, &OLE_FILES};
}

bool containers_supported() {
  return true;
}

}  // namespace vauldry::scan
