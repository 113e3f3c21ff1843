// Fuzz target: the containers (archives, compressed files, mail, OLE
// compound files) on any bytes. The input is a file named on the command
// line (seeded with small archives, mailboxes and compound files); it is
// scanned as the pipeline scans a file, every member it yields scanned in
// turn, members of members too. Whatever the bytes, the expansion ends
// within its limits, every member's path lies inside its container's, and
// every record formats as JSON that parses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "scan/file_scan.h"
#include "scan/records/output_format.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "containers: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vauldry::scan;
  const int fd = memfd_create("container", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    fail("no memory file", "");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const FileAccess access = system_file_access();
  // Small limits, so that a bomb ends soon and a deep nest is cut.
  ContainerOptions options;
  options.limits = {.depth = 4,
                    .expanded_bytes = std::uint64_t{64} << 20,
                    .ratio = 1000,
                    .ratio_from = std::uint64_t{1} << 20,
                    .members = 2000};
  const std::vector<const ContainerKind*> kinds = container_kinds();
  std::uint64_t members = 0;
  std::string records;
  Expansion expansion{
      .kinds = kinds, .options = &options, .left_out = [](MemberLeftOut) {}, .expand = {}};
  const auto take = [&](const FileScan& scan) {
    std::string line;
    append_record(line, scan.record, OutputFormat::jsonl, {});
    if (!nlohmann::json::accept(line)) {
      fail("a record that is not JSON", line);
    }
    if (scan.record.path.rfind(path, 0) != 0) {
      fail("a record outside the container", scan.record.path);
    }
  };
  expansion.expand = [&](FileScan& container, const std::function<bool(const YieldTask&)>& run) {
    take(container);
    const std::string inside = container.record.path + "/";
    return run([&](ScanTask member) {
      if (++members > 100000) {
        fail("members past every limit", member.path);
      }
      if (member.path.rfind(inside, 0) != 0 && member.path != container.record.path) {
        fail("a member outside its container", member.path + " in " + container.record.path);
      }
      const FileScan scan = scan_task(member, true, access, {.top_row = true}, &expansion);
      if (!scan.expanded) {
        take(scan);
      }
      return true;
    });
  };
  const FileScan scan = scan_task({.path = path, .named = true}, true, access, {.top_row = true},
                                  &expansion);
  if (!scan.expanded) {
    take(scan);
  }
  ::close(fd);
  return 0;
}
