// Records into an output that takes them a piece at a time: pieces end at
// record boundaries, a record begun is finished, and a failure says how many
// went out whole.
#include "scan/pipeline/record_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/sources/platform.h"

namespace vauldry::scan {
namespace {

// An output that takes `room` bytes, then has no room (EAGAIN) for `waits`
// tries, then fails with `error`, or else takes up to `more_room` bytes and
// has no room after that.
struct FakeOutput {
  std::string taken;
  std::vector<std::size_t> writes;
  std::size_t room = 0;
  int waits = 0;
  int error = 0;
  std::size_t more_room = 0;
};

RecordOutput output_into(FakeOutput& fake, bool regular) {
  RecordOutput output;
  output.fd = 99;
  output.regular = regular;
  output.write = [&fake](int, const void* data, std::size_t count) -> std::int64_t {
    if (fake.taken.size() >= fake.room) {
      if (fake.waits > 0) {
        --fake.waits;
        errno = EAGAIN;
        return -1;
      }
      if (fake.error != 0) {
        errno = fake.error;
        return -1;
      }
      if (fake.more_room <= fake.room) {
        errno = EAGAIN;
        return -1;
      }
      fake.room = fake.more_room;
    }
    const std::size_t take = std::min(count, fake.room - fake.taken.size());
    fake.taken.append(static_cast<const char*>(data), take);
    fake.writes.push_back(take);
    return static_cast<std::int64_t>(take);
  };
  return output;
}

// Records of these sizes, each its own letter, and where each ends.
std::string records_of(const std::vector<std::size_t>& sizes, std::vector<std::size_t>& ends) {
  std::string text;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    text.append(sizes[i], static_cast<char>('a' + i));
    ends.push_back(text.size());
  }
  return text;
}

TEST(RecordOutput, PiecesEndAtRecordsAndARecordBegunIsFinished) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t room;       // before the output stops taking
    int error;              // after three tries without room, or else
    std::size_t more_room;  // what it takes after them
    bool keep_waiting;
    std::size_t records;  // out whole
    bool gave_up;
    std::size_t taken;  // bytes in the output
  };
  const Case cases[] = {
      {"all out", {1000, 3000, 2000, 100}, SIZE_MAX, 0, 0, true, 4, false, 6100},
      // No room after the first piece, and the grace is over: what is not
      // begun is not written.
      {"given up between records", {1000, 3000, 2000, 100}, 4000, 0, 0, false, 2, true, 4000},
      // A record larger than a piece, begun: finished though the grace is over.
      {"a long record finished", {100, 9000, 50}, 4096, 0, 9100, false, 2, true, 9100},
      {"failed between records", {1000, 3000, 2000}, 4000, EPIPE, 0, true, 2, false, 4000},
      {"failed inside a long record", {100, 9000}, 4096, EPIPE, 0, true, 1, false, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOutput fake;
    fake.room = c.room;
    fake.waits = 3;
    fake.error = c.error;
    fake.more_room = c.more_room;
    RecordOutput output = output_into(fake, false);
    std::vector<std::size_t> ends;
    const std::string text = records_of(c.sizes, ends);
    const OutputWrite written = write_records(output, text, ends, [&c] { return c.keep_waiting; });
    EXPECT_EQ(written.records, c.records);
    EXPECT_EQ(written.gave_up, c.gave_up);
    EXPECT_EQ(written.error, c.error);
    EXPECT_EQ(fake.taken, text.substr(0, c.taken));
    EXPECT_EQ(output.bytes_out, c.taken);
    // No write larger than a piece, and each ends at a record's end, unless
    // inside a record larger than a piece or where the output was full.
    std::size_t at = 0;
    for (const std::size_t size : fake.writes) {
      EXPECT_LE(size, OUTPUT_PIECE);
      at += size;
      const auto next = std::lower_bound(ends.begin(), ends.end(), at);
      if (next != ends.end() && *next != at) {
        const std::size_t start = next == ends.begin() ? 0 : *(next - 1);
        EXPECT_TRUE(*next - start > OUTPUT_PIECE || at == c.room) << at;
      }
    }
  }
}

TEST(RecordOutput, ARegularFileTakesAllAtOnce) {
  FakeOutput fake;
  fake.room = SIZE_MAX;
  RecordOutput output = output_into(fake, true);
  std::vector<std::size_t> ends;
  const std::string text = records_of({5000, 7000, 10}, ends);
  const OutputWrite written = write_records(output, text, ends, [] { return true; });
  EXPECT_EQ(written.records, 3u);
  EXPECT_EQ(fake.writes, std::vector<std::size_t>{text.size()});
}

}  // namespace
}  // namespace vauldry::scan
