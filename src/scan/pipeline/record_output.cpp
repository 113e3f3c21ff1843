#include "scan/pipeline/record_output.h"

#include <algorithm>
#include <cerrno>

#include "scan/sources/platform.h"

namespace vauldry::scan {
namespace {

// How many records end within the first `bytes` of the text.
std::size_t records_within(std::span<const std::size_t> ends, std::size_t bytes) {
  return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), bytes) - ends.begin());
}

// Where the piece that starts at `at` (a record boundary) ends: as many
// whole records as fit in `room`, or else the first record alone.
std::size_t piece_end(std::span<const std::size_t> ends, std::size_t at, std::size_t room) {
  const std::size_t fitting = records_within(ends, at + room);
  if (fitting > 0 && ends[fitting - 1] > at) {
    return ends[fitting - 1];
  }
  return ends[records_within(ends, at)];  // a record larger than a piece
}

// Where the record that `at` lies in begins (`at` itself at a boundary).
std::size_t piece_start(std::span<const std::size_t> ends, std::size_t at) {
  const std::size_t out = records_within(ends, at);
  return out == 0 ? 0 : ends[out - 1];
}

// What went out when the first `bytes` did: the records that end within them.
OutputWrite written(std::span<const std::size_t> ends, std::size_t bytes, int error, bool gave_up) {
  return {.records = records_within(ends, bytes), .error = error, .gave_up = gave_up};
}

OutputWrite write_to_stream(std::ostream& stream, std::string_view text,
                            std::span<const std::size_t> ends) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
  if (!stream) {
    const int error = errno;
    return written(ends, 0, error != 0 ? error : EIO, false);  // nothing is sure
  }
  return written(ends, text.size(), 0, false);
}

OutputWrite write_pieces(RecordOutput& output, std::string_view text,
                         std::span<const std::size_t> ends,
                         const std::function<bool()>& keep_waiting, std::size_t& at) {
  // A regular file takes all at once; anything else a piece at a time.
  const std::size_t room = output.regular ? text.size() : OUTPUT_PIECE;
  while (at < text.size()) {
    const std::size_t end = piece_end(ends, at, room);
    while (at < end) {
      const std::int64_t got = output.write(output.fd, text.data() + at, std::min(end - at, room));
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Given up only between records: a record larger than a piece, once
        // begun, is finished (only a forced end can cut it).
        if (at == piece_start(ends, at) && !keep_waiting()) {
          return written(ends, at, 0, true);
        }
        continue;
      }
      if (got <= 0) {
        const int error = got < 0 ? errno : EIO;
        const std::size_t whole = piece_start(ends, at);
        if (output.regular && at > whole) {
          cut_output_back(output.fd, at - whole);  // a cut record goes
        }
        return written(ends, at, error, false);
      }
      at += static_cast<std::size_t>(got);
    }
  }
  return written(ends, at, 0, false);
}

}  // namespace

RecordOutput record_output(std::ostream& stream, const FileAccess& access) {
  RecordOutput output;
  if (access.output < 0 || !access.write) {
    output.stream = &stream;
    return output;
  }
  output.fd = access.output;
  output.write = access.write;
  output.regular = output_is_regular(access.output);
  output.held_at_most = output_held_at_most(access.output);
  return output;
}

OutputWrite write_records(RecordOutput& output, std::string_view text,
                          std::span<const std::size_t> ends,
                          const std::function<bool()>& keep_waiting) {
  if (output.stream != nullptr) {
    return write_to_stream(*output.stream, text, ends);
  }
  std::size_t at = 0;  // bytes written
  const OutputWrite result = write_pieces(output, text, ends, keep_waiting, at);
  output.bytes_out += at;
  return result;
}

}  // namespace vauldry::scan
