// Per-file reading: the triage verdicts, and failures injected through the
// reader's system calls (root ignores permissions; I/O errors cannot be made
// to order), short reads and interruptions.
#include "scan/file_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "scan/records/output_format.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vauldry::scan {
namespace {

const test::BmpLayout CARRIER_LAYOUT{.width = 120, .height = 30};

std::string carrier() {
  std::string picture = test::make_bmp(CARRIER_LAYOUT);
  test::hide_message(picture, CARRIER_LAYOUT, "sixteen bytes..!");
  return picture;
}

FileScan scan_named(const std::string& path, const FileAccess& access = system_file_access()) {
  return scan_task({.path = path, .named = true, .follow = true}, false, access);
}

std::string jsonl(const FileScan& scan) {
  return format_record(scan.record, OutputFormat::jsonl);
}

TEST(TriageVerdicts, EachVerdictFromAPictureThatEarnsIt) {
  test::BmpLayout deep = CARRIER_LAYOUT;
  deep.bits_per_pixel = 32;
  std::string deep_carrier = test::make_bmp(deep);
  test::hide_message(deep_carrier, deep, "hidden but 32-bit");
  std::string not_bmp = carrier();
  not_bmp[0] = 'X';
  // Cut 20 bytes into the top row: the length would come from zeros.
  const std::string cut = carrier().substr(0, test::top_row_offset(CARRIER_LAYOUT) + 20);

  struct Case {
    std::string name;
    std::string bytes;
    TriageVerdict verdict;
  };
  const Case cases[] = {
      {"not-bmp", not_bmp, TriageVerdict::not_bmp},
      {"not-24-bit", deep_carrier, TriageVerdict::not_24_bit},
      {"truncated", cut, TriageVerdict::truncated},
      {"empty", "", TriageVerdict::not_bmp},
      {"none", test::make_flat_bmp(CARRIER_LAYOUT, 0xFF), TriageVerdict::none},
      {"zero-length", test::make_flat_bmp(CARRIER_LAYOUT, 0x00), TriageVerdict::zero_length},
      {"hidden", carrier(), TriageVerdict::hidden},
  };
  const test::ScratchDir dir;
  for (const Case& c : cases) {
    const FileScan scan = scan_named(dir.write(c.name, c.bytes));
    EXPECT_EQ(verdict_name(scan.record.verdict), verdict_name(c.verdict)) << c.name;
    EXPECT_EQ(scan.record.size, c.bytes.size()) << c.name;
  }
}

TEST(TriageVerdicts, TruncatedCarrierKeepsItsLengthButIsNoFinding) {
  const test::ScratchDir dir;
  // The four length pairs are there, the data is not: a finding.
  const std::string with_length = carrier().substr(0, test::top_row_offset(CARRIER_LAYOUT) + 24);
  const FileScan whole_length = scan_named(dir.write("24", with_length));
  EXPECT_EQ(whole_length.record.verdict, TriageVerdict::hidden);
  EXPECT_EQ(whole_length.record.length, 16u);
  // One byte less and the last length bit comes from the zero-filled buffer.
  const FileScan short_length =
      scan_named(dir.write("23", with_length.substr(0, with_length.size() - 1)));
  EXPECT_EQ(short_length.record.verdict, TriageVerdict::truncated);
}

TEST(WalkedFiles, WithoutTheSignatureAreCountedButNotRead) {
  const test::ScratchDir dir;
  const std::string path = dir.write("notes.txt", "plain text, not a picture at all");
  int window_reads = 0;
  FileAccess access = system_file_access();
  access.pread = [&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
    window_reads += offset > 0 ? 1 : 0;
    return system_pread(fd, buffer, count, offset);
  };
  const FileScan walked = scan_task({.path = path}, false, access);
  EXPECT_TRUE(walked.examined);
  EXPECT_FALSE(walked.reported);
  EXPECT_EQ(window_reads, 0);
  const FileScan with_all = scan_task({.path = path}, true, access);
  EXPECT_TRUE(with_all.reported);
  EXPECT_EQ(with_all.record.verdict, TriageVerdict::not_bmp);
}

TEST(InjectedFailures, GiveErrorRecordsWithTheSystemsReason) {
  const test::ScratchDir dir;
  const std::string path = dir.write("carrier.bmp", carrier());
  struct Case {
    const char* what;
    int open_error;
    int header_error;
    int window_error;
    std::string reason;
  };
  const Case cases[] = {
      {"permission denied", EACCES, 0, 0, "Permission denied"},
      {"removed during the walk", ENOENT, 0, 0, "No such file or directory"},
      {"I/O error in the header", 0, EIO, 0, "Input/output error"},
      {"I/O error in the window", 0, 0, EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    FileAccess access = system_file_access();
    access.open = [&](const FileTarget& file, OpenHow how) {
      errno = c.open_error;
      return c.open_error != 0 ? -1 : system_open(file, how);
    };
    access.pread = [&](int fd, void* buffer, std::size_t count,
                       std::int64_t offset) -> std::int64_t {
      errno = offset == 0 ? c.header_error : c.window_error;
      return errno != 0 ? -1 : system_pread(fd, buffer, count, offset);
    };
    const FileScan scan = scan_named(path, access);
    EXPECT_EQ(scan.record.verdict, TriageVerdict::error) << c.what;
    EXPECT_EQ(scan.record.error, c.reason) << c.what;
  }
}

TEST(InjectedFailures, ShortReadsAndInterruptionsChangeNothing) {
  const test::ScratchDir dir;
  for (const std::string& bytes : {carrier(), carrier().substr(0, 600), std::string("BM\x01")}) {
    const std::string path = dir.write("picture.bmp", bytes);
    int calls = 0;
    FileAccess access = system_file_access();
    access.pread = [&](int fd, void* buffer, std::size_t count,
                       std::int64_t offset) -> std::int64_t {
      if (++calls % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      return system_pread(fd, buffer, std::min<std::size_t>(count, 7), offset);
    };
    access.open = [](const FileTarget& file, OpenHow how) {
      errno = EINTR;  // a stale errno from an interrupted call must not leak
      return system_open(file, how);
    };
    EXPECT_EQ(jsonl(scan_named(path, access)), jsonl(scan_named(path)));
  }
}

#ifndef _WIN32  // pipes as the reader sees them on POSIX systems

// A pipe fed by a thread with `bytes`; `open` gives a new descriptor of its
// read end, which the reader closes when done.
struct FedPipe {
  explicit FedPipe(std::string bytes) {
    signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer does
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read_end = ends[0];
    writer = std::thread([bytes = std::move(bytes), fd = ends[1]] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t put =
            write(fd, bytes.data() + done, std::min<std::size_t>(4096, bytes.size() - done));
        if (put <= 0) {
          break;
        }
        done += static_cast<std::size_t>(put);
      }
      close(fd);
    });
  }
  ~FedPipe() {
    close(read_end);
    writer.join();
  }
  int open() const { return dup(read_end); }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  int read_end = -1;
  std::thread writer;
};

TEST(StreamReading, AStreamGivesTheFilesFindingsWithoutASize) {
  const test::ScratchDir dir;
  const std::string cut = carrier().substr(0, test::top_row_offset(CARRIER_LAYOUT) + 10);
  for (const std::string& bytes : {carrier(), cut, std::string("BM")}) {
    const std::string path = dir.write("picture.bmp", bytes);
    FileScan from_file = scan_named(path);
    from_file.record.size.reset();
    const FedPipe pipe(bytes);
    FileAccess access = system_file_access();
    access.open = [&](const FileTarget&, OpenHow) { return pipe.open(); };
    // Reads of a few bytes, every other one interrupted.
    int calls = 0;
    access.read = [&](int fd, void* buffer, std::size_t count) -> std::int64_t {
      if (++calls % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      return system_read(fd, buffer, std::min<std::size_t>(count, 5));
    };
    FileScan from_pipe = scan_named(path, access);
    // A pipe has times of its own, and is not read again for digests.
    from_pipe.record.times = from_file.record.times = {};
    EXPECT_FALSE(from_pipe.record.hashes);
    from_file.record.hashes.reset();
    EXPECT_EQ(jsonl(from_pipe), jsonl(from_file));
  }
}

TEST(StreamReading, AReadErrorIsNeverAFinding) {
  const std::string picture = carrier();
  const FedPipe pipe(picture);
  std::size_t delivered = 0;
  FileAccess access = system_file_access();
  access.open = [&](const FileTarget&, OpenHow) { return pipe.open(); };
  // The first 100 bytes arrive, then the device fails.
  access.read = [&](int fd, void* buffer, std::size_t count) -> std::int64_t {
    if (delivered >= 100) {
      errno = EIO;
      return -1;
    }
    const std::int64_t got = system_read(fd, buffer, std::min<std::size_t>(count, 100 - delivered));
    delivered += got > 0 ? static_cast<std::size_t>(got) : 0;
    return got;
  };
  const FileScan scan = scan_named("stream", access);
  EXPECT_EQ(scan.record.verdict, TriageVerdict::error);
  EXPECT_EQ(scan.record.error, "Input/output error");
}

// A FIFO named for scanning opens at once even without a writer, and its
// wait for data gives up at a stop: nothing can hold the scan.
TEST(Stopping, AFifoWithoutAWriterWaitsOnlyUntilTheStop) {
  const test::ScratchDir dir;
  const std::string fifo = dir.path_of("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FileAccess access = system_file_access();
  int waits = 0;
  access.read = [&](int fd, void* buffer, std::size_t count) {
    ++waits;
    return system_read(fd, buffer, count);
  };
  access.stop = [&] { return waits >= 3 ? SIGINT : 0; };
  const FileScan scan = scan_named(fifo, access);
  EXPECT_TRUE(scan.stopped);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(scan.record.verdict, TriageVerdict::error);
}

// A stop reaches a finding's long read too: the thumbnail of a 3 GiB
// picture (a sparse file) gives up at once.
TEST(Stopping, AThumbnailsReadGivesUpAtTheStop) {
  const test::ScratchDir dir;
  const std::uint32_t rows = 67110000;  // 3.2 GB of pixel data; 1,136 rows as 16 bits
  std::string picture = test::make_carrier({.width = 16, .height = -1}, "hi");
  test::put_le32(picture, 22, static_cast<std::uint32_t>(-static_cast<std::int64_t>(rows)));
  const std::string path = dir.write("big.bmp", picture);
  std::filesystem::resize_file(path, 54 + std::uint64_t{48} * rows);
  FileAccess access = system_file_access();
  int reads = 0;
  access.pread = [&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
    ++reads;
    return system_pread(fd, buffer, count, offset);
  };
  access.stop = [&] { return reads >= 10 ? SIGTERM : 0; };
  const FileScan scan = scan_task({.path = path, .named = true, .follow = true}, false, access,
                                  {.top_row = true, .thumbnail = true});
  EXPECT_TRUE(scan.stopped);
  EXPECT_EQ(scan.record.verdict, TriageVerdict::hidden);
  EXPECT_EQ(reads, 10);
  EXPECT_LT(scan.bytes_read, std::uint64_t{4} << 20);
  EXPECT_TRUE(scan.evidence.thumbnail.image.rgb.empty());
}

#endif

}  // namespace
}  // namespace vauldry::scan
