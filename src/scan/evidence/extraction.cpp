/*
 * Turns a finding's top row into a file of its own: top_row_message collects the hidden bytes, and
 * write_extraction stores them in a folder opened beforehand by open_extraction_folder, then
 * describes the new file with its SHA-256. Names join the record's position, a cleaned base name
 * and, after a clash, the attempt number. No state is kept between calls, so uniqueness rests on
 * the folder itself: creating a name fails if it exists, and the next attempt follows.
 */
#include "scan/evidence/extraction.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "scan/records/output_format.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t MAX_BASE_NAME_BYTES = 160;  // the whole name stays far below 255
constexpr unsigned MAX_ATTEMPTS = 1000;

// Writes all of `bytes`, across short writes and interruptions.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  // A short write leaves the rest in the span: 100 bytes with 60 written go round again with 40.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

// Compares before subtracting, since the type is unsigned: a width of 100 gives 50 pairs and 46
// bytes, a width of 9 gives 4 pairs and 0.
std::uint32_t top_row_message_capacity(std::uint16_t width) {
  const std::uint32_t pairs = width / 2u;
  return pairs > 4 ? pairs - 4 : 0;
}

TopRowMessage top_row_message(std::span<const std::uint8_t> top_row, std::uint16_t width,
                              EmbeddedLength length) {
  // Whole pixel pairs of the row, as far as the file holds it.
  const std::size_t pairs =
      std::min<std::size_t>(top_row.size(), std::size_t{3} * width) / PAIR_BYTES;
  const std::size_t held = pairs > 4 ? pairs - 4 : 0;
  TopRowMessage message;
  // A full row of width 100 holds 46 bytes: length 60 yields those 46 as incomplete, length 10
  // yields 10 as complete.
  message.complete = length <= held;
  const std::size_t count = std::min<std::size_t>(length, held);
  message.bytes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    message.bytes.push_back(pair_byte(top_row.subspan(PAIR_BYTES * (4 + i)).first<PAIR_BYTES>()));
  }
  return message;
}

std::string safe_base_name(std::string_view path) {
#ifdef _WIN32
  const std::size_t separator = path.find_last_of("/\\");
#else
  const std::size_t separator = path.rfind('/');
#endif
  const std::string_view base =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  std::string safe;
  for (std::size_t at = 0; at < base.size();) {
    const int sequence = utf8_sequence_at(base, at);
    const auto lead = static_cast<unsigned char>(base[at]);
    // Also what Windows file systems refuse, so a folder on a USB drive
    // takes every name.
    const bool unsafe =
        sequence < 0 || lead < 0x20 || lead == 0x7F || invisible_character_at(base, at) ||
        std::string_view("\\<>:\"|?*").find(static_cast<char>(lead)) != std::string_view::npos;
    // A negative value is the size of an ill-formed sequence, which becomes one underscore however
    // long it is.
    const auto length = static_cast<std::size_t>(sequence < 0 ? -sequence : sequence);
    // Tested before appending, so a two-byte character at 159 bytes is dropped whole.
    if (safe.size() + (unsafe ? 1 : length) > MAX_BASE_NAME_BYTES) {
      break;
    }
    if (unsafe) {
      safe += '_';
    } else {
      safe.append(base.substr(at, length));
    }
    at += length;
  }
  // A base of two dots becomes two underscores; an empty one, as after a trailing slash, becomes
  // "unnamed" below.
  for (char& c : safe) {
    if (c != '.') {
      break;
    }
    c = '_';
  }
  return safe.empty() ? "unnamed" : safe;
}

std::string extraction_name(RecordNumber position, std::string_view path, unsigned attempt) {
  std::string name = record_number_text(position, 6);
  name += '-';
  name += safe_base_name(path);
  if (attempt > 1) {
    name += '.';
    name += std::to_string(attempt);
  }
  return name + ".bin";
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_text(sha256(bytes));
}

// Both failures report through errno, so the error code is copied there. The caller owns the
// descriptor.
int open_extraction_folder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    errno = error.value();
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int write_extraction(int folder, RecordNumber position, std::string_view path,
                     const TopRowMessage& message, Extraction& extraction) {
  for (unsigned attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
    const std::string name = extraction_name(position, path, attempt);
    // Exclusively, and never through a link: an earlier file stays as it was.
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      continue;
    }
    if (fd < 0) {
      return errno;
    }
    const bool written = write_all(fd, message.bytes);
    // Saved before close and unlinkat can change errno; a failed close counts too, as delayed
    // write errors may surface there.
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && error == 0) {
      error = errno;
    }
    if (error != 0) {
      ::unlinkat(folder, name.c_str(), 0);  // no partial file left to be taken for evidence
      return error;
    }
    extraction = {.name = name,
                  .bytes = message.bytes.size(),
                  .complete = message.complete,
                  .sha256 = sha256_hex(message.bytes)};
    return 0;
  }
  return EEXIST;
}

}  // namespace vauldry::scan
