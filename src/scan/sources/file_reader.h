// Reading a task's file: a regular file through a positioned reader, its
// size known; anything else named on the command line (a FIFO, a device)
// forward. Files on disk are opened through the system's calls behind a
// seam; files in disk images through the image source. What reads the bytes
// is all the scan sees of where they come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scan/records/left_out.h"
#include "scan/records/scan_record.h"
#include "scan/sources/platform.h"
#include "scan/sources/positioned_read.h"

namespace vauldry::scan {

// The system calls the reading and the walk make; tests replace them to
// inject failures (root ignores permissions, and real I/O errors cannot be
// ordered). Each gives -1 (open_directory: an errno value) with errno set.
struct FileAccess {
  std::function<int(const FileTarget& file, OpenHow how)> open;
  std::function<std::int64_t(int fd, void* buffer, std::size_t count, std::int64_t offset)> pread;
  std::function<std::int64_t(int fd, void* buffer, std::size_t count)> read;
  std::function<int(const FileTarget& directory, bool follow_links, DirectoryListing& listing)>
      open_directory;
  // The stopping signal received (SIGINT, SIGTERM), or 0. Reads look at it
  // between their waits and give up once it is set; the scan ends soon
  // after. Empty: never.
  std::function<int()> stop;
  // The records' output: its descriptor (the entry gives standard output's;
  // -1: the stream the scan is given) and how it is written to.
  int output = -1;
  std::function<std::int64_t(int fd, const void* data, std::size_t count)> write;
};

// Whether `access` says the scan is being stopped.
bool stopping(const FileAccess& access);

// The real calls.
FileAccess system_file_access();

// A walked folder's path as a chain from the named folder down, shared by
// the folders below it and the tasks of the files in it: a deep tree costs
// a name per folder, not a whole path per file.
struct PathNode {
  std::shared_ptr<const PathNode> parent{};  // none for the named folder
  std::string name{};                        // the named folder's whole path, for it
  FileIdentity identity{};                   // a walked folder's on disk (none in an image)
};

struct ScanTask;
struct TaskFile;
struct ExpansionBudget;
using TaskFileUse = std::function<void(const TaskFile& file)>;

// A kind of source: how its tasks are read and where their files lie. A
// table of functions, one kind in a file of its own (disk_files.cpp,
// image_files.cpp, carved_pictures.cpp); the scan after it knows nothing
// of where the bytes come from.
struct SourceKind {
  const char* name;
  // Opens the task's file, gives it to `use` (a reader, or why it cannot
  // be read), and closes it.
  void (*open)(const ScanTask& task, const FileAccess& access, const TaskFileUse& use);
  // The layers the file lies in, outermost first; none for a file on disk.
  LayerChain (*layers)(const ScanTask& task);
  // A named file of this kind that is a disk image is said to be one, as
  // --image would read it (the system's own files).
  bool images_said = false;
};

// Files on disk: walked, named on the command line or in a list.
extern const SourceKind DISK_FILES;

// One path to scan, in walk order. Its shown path is its folder's chain and
// its name, or `path`; what the source knows of it is `item`.
struct ScanTask {
  std::string path{};                        // a named path, or the whole shown path
  std::shared_ptr<const PathNode> folder{};  // the folder its shown path lies in
  SharedDirectory directory{};               // a walked file's folder, held open, or none
  std::string name{};                        // its name in `folder`
  const SourceKind* source = &DISK_FILES;
  std::shared_ptr<const void> item{};  // the source's own (a file of an image)
  bool named = false;                  // given on the command line or in a list: always reported
  bool follow = false;                 // the path may be a symbolic link to follow
  // A container's member: how many containers it lies in (0 for any other
  // file), and what the outermost one's expansion has spent, for as long
  // as it is expanded.
  unsigned depth = 0;
  ExpansionBudget* budget = nullptr;
};

// The task's whole path, for its record: made from the folder's chain, only
// when a record needs it.
std::string task_path(const ScanTask& task);

// An open task file, for as long as it is being read.
struct TaskFile {
  int error = 0;  // errno: it could not be opened or looked at
  FileKind kind = FileKind::other;
  OtherKind other = OtherKind::unknown;
  std::int64_t size = 0;       // a regular file's
  PositionedRead read_at{};    // a regular file's bytes
  ForwardRead read_forward{};  // anything else's, forward
  FileTimes times{};
  std::function<std::vector<ByteRun>()> byte_runs{};  // where a file of an image lies
  std::string refusal{};                              // the source's own reason, with error EIO
  // Why a read failed in the source's own words (a damaged chunk of an
  // image), where it has better ones than the error number's; or empty.
  std::function<std::string(int error)> read_error_text{};
  // Asked after the reads: a container's member that was not scanned (its
  // error record says why) is counted under this reason; or none.
  std::function<std::optional<MemberLeftOut>()> left_out{};
  // Its reads cost least in order (a member decoded as it is read): a
  // container inside it is read forward, without seeking.
  bool sequential = false;
};

// Why a read of `file` failed with `error`: the source's own words where it
// has them, else the system's.
std::string read_failure_text(const TaskFile& file, int error);

// Opens the task's file without blocking (a FIFO's reads wait for its
// writer, looking at the stop between waits), gives it to `use`, and closes
// it. Once a stop has come, reads fail with ECANCELED.
void with_task_file(const ScanTask& task, const FileAccess& access, const TaskFileUse& use);

}  // namespace vauldry::scan
