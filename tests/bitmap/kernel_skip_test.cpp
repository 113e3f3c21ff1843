// The kernel's discard and the portable read-and-discard must leave a stream
// in the same place, with the same bytes after it, on files and on pipes.
#include <gtest/gtest.h>

#include "bitmap/kernel_discard.h"

#if VAULDRY_KERNEL_SKIP

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bitmap/bitmap_input.h"
#include "cli/front_end.h"
#include "support/bmp_builder.h"
#include "support/scratch_dir.h"
#include "support/virtual_file.h"

namespace vauldry {
namespace {

using SkipFunction = void (*)(std::istream&, std::int64_t);

struct AfterSkip {
  std::array<std::uint8_t, 16> next{};  // what a read after the skip delivered
  bool at_end = false;
  bool operator==(const AfterSkip&) const = default;
};

// Reads `fd` to its end, so a writer on the other end of a pipe can finish.
void drain(int fd) {
  std::array<char, 65536> rest{};
  while (read(fd, rest.data(), rest.size()) > 0) {
  }
}

// Reads `before` bytes, skips `count`, reads 16 into a pre-filled destination,
// then, if `drain_after`, reads the descriptor to its end.
AfterSkip skip_on_descriptor(int fd, std::int64_t before, std::int64_t count, SkipFunction skip,
                             bool drain_after = true) {
  DescriptorBuffer file(fd, std::ios::in | std::ios::binary);
  std::istream in(&file);
  std::string head(static_cast<std::size_t>(before), '\0');
  in.read(head.data(), before);
  skip(in, count);
  AfterSkip after;
  after.next.fill(0xEE);
  read_bytes(in, after.next);
  after.at_end = !in;
  if (drain_after) {
    drain(fd);
  }
  return after;
}

std::string content_of_size(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>(test::virtual_byte(i));
  }
  return content;
}

AfterSkip expected_after(const std::string& content, std::int64_t before, std::int64_t count) {
  AfterSkip after;
  after.next.fill(0xEE);
  const auto at = static_cast<std::size_t>(before + count);
  for (std::size_t i = 0; i < 16 && at < content.size() && at + i < content.size(); ++i) {
    after.next[i] = static_cast<std::uint8_t>(content[at + i]);
  }
  after.at_end = at + 16 > content.size();
  return after;
}

struct SkipCase {
  std::int64_t before;
  std::int64_t count;
};

// Pre-reads that leave bytes in the stream's 8 KiB buffer or none, and skips
// inside that buffer, across its end, far beyond it, to the exact last byte
// and past the end.
std::vector<SkipCase> skip_cases(std::int64_t size) {
  std::vector<SkipCase> cases;
  for (const std::int64_t before : {0, 10, 8191, 9000}) {
    for (const std::int64_t count :
         {std::int64_t{1}, std::int64_t{100}, 8181 - before, std::int64_t{8182},
          std::int64_t{50000}, size - before - 16, size - before, size - before + 1, size + 5000}) {
      if (count > 0)
        cases.push_back({before, count});
    }
  }
  return cases;
}

TEST(KernelSkip, MatchesPortableSkipOnFiles) {
  const test::ScratchDir dir;
  const std::string content = content_of_size(300000);
  const std::string path = dir.write("content.bin", content);
  for (const SkipCase& c : skip_cases(static_cast<std::int64_t>(content.size()))) {
    const AfterSkip fast =
        skip_on_descriptor(open(path.c_str(), O_RDONLY), c.before, c.count, skip_bytes);
    const AfterSkip portable =
        skip_on_descriptor(open(path.c_str(), O_RDONLY), c.before, c.count, skip_bytes_portable);
    EXPECT_EQ(fast, expected_after(content, c.before, c.count))
        << "before " << c.before << " skip " << c.count;
    EXPECT_EQ(portable, fast) << "before " << c.before << " skip " << c.count;
  }
}

// Gives the reading end of a pipe that `writer` fills with `content`.
int pipe_fed_with(const std::string& content, std::thread& writer) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  writer = std::thread([&content, fd = ends[1]] {
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = write(fd, content.data() + written, content.size() - written);
      if (n <= 0)
        break;
      written += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  return ends[0];
}

// Runs the skip on the reading end of a pipe that a thread fills.
AfterSkip skip_through_pipe(const std::string& content, const SkipCase& c, SkipFunction skip) {
  std::thread writer;
  const int fd = pipe_fed_with(content, writer);
  const AfterSkip after = skip_on_descriptor(fd, c.before, c.count, skip);
  writer.join();
  return after;
}

TEST(KernelSkip, MatchesPortableSkipOnPipes) {
  const std::string content = content_of_size(300000);
  for (const SkipCase& c : skip_cases(static_cast<std::int64_t>(content.size()))) {
    const AfterSkip fast = skip_through_pipe(content, c, skip_bytes);
    const AfterSkip portable = skip_through_pipe(content, c, skip_bytes_portable);
    EXPECT_EQ(fast, expected_after(content, c.before, c.count))
        << "before " << c.before << " skip " << c.count;
    EXPECT_EQ(portable, fast) << "before " << c.before << " skip " << c.count;
  }
}

TEST(KernelSkip, FallsBackWhereTheKernelRefuses) {
  // /dev/zero cannot be spliced to /dev/null by sendfile on every kernel;
  // either way the bytes after the skip must be the zeros that follow.
  const int fd = open("/dev/zero", O_RDONLY);
  const AfterSkip after = skip_on_descriptor(fd, 3, 100000, skip_bytes, false);
  EXPECT_FALSE(after.at_end);
  EXPECT_EQ(after.next, (std::array<std::uint8_t, 16>{}));
}

// Whole reports: the front end's descriptor stream, on the file and on a pipe,
// against a plain ifstream, which always takes the portable path.
std::string report_through_descriptor(const std::string& path) {
  DescriptorBuffer file(open(path.c_str(), O_RDONLY), std::ios::in | std::ios::binary);
  std::istream in(&file);
  std::ostringstream report;
  analyse(in, report);
  return report.str();
}

std::string report_through_pipe(const std::string& content) {
  std::thread writer;
  const int fd = pipe_fed_with(content, writer);
  std::string report;
  {
    DescriptorBuffer file(fd, std::ios::in | std::ios::binary);
    std::istream in(&file);
    std::ostringstream out;
    analyse(in, out);
    report = out.str();
    drain(fd);
  }
  writer.join();
  return report;
}

std::string report_through_ifstream(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream report;
  analyse(in, report);
  return report.str();
}

TEST(KernelSkip, ReportsMatchThePortablePath) {
  const test::ScratchDir dir;
  std::vector<std::string> paths = {
      dir.write("wide.bmp", test::make_bmp({.width = 700, .height = 300})),
      dir.write("offset.bmp",
                test::make_bmp({.width = 50, .height = 400, .pixel_data_offset = 9000})),
      dir.write("ends-at-window.bmp", test::make_bmp({.width = 341, .height = 30})),
      dir.write("cut.bmp", test::make_bmp({.width = 640, .height = 480}).substr(0, 500000)),
  };
  for (const auto& entry : std::filesystem::directory_iterator(VAULDRY_REGRESSIONS_DIR)) {
    paths.push_back(entry.path().string());
  }
  for (const std::string& path : paths) {
    const std::string portable = report_through_ifstream(path);
    EXPECT_EQ(report_through_descriptor(path), portable) << path;
    EXPECT_EQ(report_through_pipe(test::read_file(path)), portable) << path << " through a pipe";
  }
}

}  // namespace
}  // namespace vauldry

#else

TEST(KernelSkip, NotOnThisPlatform) {
  GTEST_SKIP() << "the kernel discard is Linux only";
}

#endif
