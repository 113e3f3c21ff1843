// Verifying an image's media: read once, in order, its digests taken and
// compared with the container's.
#include "scan/sources/image_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "scan/evidence/file_hashes.h"
#include "scan/sources/file_reader.h"
#include "scan/sources/image_carving.h"

namespace vauldry::scan {

bool verify_media(ImageWalk& walk, ImageFacts& facts) {
  const CarveStage stage{.path = facts.path, .doing = "verifying", .start = 0, .end = facts.size};
  std::int64_t failed_at = -1;
  std::uint64_t unsaid = 0;  // bytes read since the status line last heard
  const auto read_at = [&](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
    if (!say_progress(walk, stage, static_cast<std::uint64_t>(offset), unsaid)) {
      errno = ECANCELED;
      return -1;
    }
    const std::int64_t got = read_image(*walk.image, offset, into);
    failed_at = got < 0 ? offset : failed_at;
    unsaid = static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
    return got;
  };
  facts.verify_asked = true;
  const HashedFile hashed = hash_file(static_cast<std::int64_t>(facts.size), read_at);
  // A stop ends the read: the media were not read whole, which is neither
  // a match nor damage (a read the stop cut short fails as one would).
  if (!hashed.hashes && (hashed.error == ECANCELED || stopping(walk.access))) {
    facts.verify_interrupted = true;
    return false;
  }
  if (!hashed.hashes) {
    const std::string damage =
        failed_at >= 0 ? image_damage(*walk.image, failed_at, std::size_t{1} << 20) : "";
    facts.problem =
        "the media cannot be read whole: " + (damage.empty() ? error_text(hashed.error) : damage);
  } else {
    facts.verified = true;
    facts.md5 = hashed.hashes->md5;
    facts.sha1 = hashed.hashes->sha1;
    facts.sha256 = hashed.hashes->sha256;
    if (!facts.stored_md5.empty() && facts.stored_md5 != facts.md5) {
      facts.problem = "its MD5 is " + facts.md5 + ", the image stores " + facts.stored_md5;
    } else if (!facts.stored_sha1.empty() && facts.stored_sha1 != facts.sha1) {
      facts.problem = "its SHA-1 is " + facts.sha1 + ", the image stores " + facts.stored_sha1;
    }
  }
  // A stop after the last read leaves the verification done: the summary,
  // the report and the DFXML say what it found.
  if (!say_progress(walk, stage, facts.size, unsaid) || !say_progress_done(walk)) {
    return false;
  }
  return facts.problem.empty() || emit_problem(walk, facts.path, "--verify: " + facts.problem);
}

}  // namespace vauldry::scan
