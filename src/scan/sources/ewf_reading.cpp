#include "scan/sources/ewf_reading.h"

#include "scan/records/scan_record.h"

#include <libewf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace vauldry::scan {

struct EwfReader {
  libewf_handle_t* handle = nullptr;
  std::uint64_t sector_size = 512;
  mutable std::mutex mutex;  // libewf is not thread-safe
  // Byte ranges of chunks that failed, as libewf counted them.
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;
  mutable std::uint32_t errors_seen = 0;
  mutable std::thread::id tolerant{};  // the thread whose reads go on past damage
  mutable std::string tolerated;       // the damage they met
};

namespace {

// What The Sleuth Kit holds for an image of ours: its own record first.
struct ExternalImage {
  TSK_IMG_INFO info;
  EwfReader* reader;
};

std::string ewf_message(libewf_error_t*& error, const char* fallback) {
  std::string text = fallback;
  if (error != nullptr) {
    char buffer[512] = {};
    if (libewf_error_sprint(error, buffer, sizeof buffer) > 0) {
      text = buffer;
    }
    libewf_error_free(&error);
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Takes in the checksum errors libewf counted since the last look.
void note_damage(const EwfReader& reader) {
  std::uint32_t count = 0;
  libewf_error_t* error = nullptr;
  if (libewf_handle_get_number_of_checksum_errors(reader.handle, &count, &error) != 1) {
    libewf_error_free(&error);
    return;
  }
  // libewf merges a chunk next to a range it counted into that range, so
  // every range is read again while they are few (each is a stretch of
  // chunks); on an image damaged in more places than that, only the newest.
  constexpr std::uint32_t MOST_REREAD = 4096;
  reader.damaged.resize(count);
  const std::uint32_t first =
      count <= MOST_REREAD ? 0 : (reader.errors_seen > 0 ? reader.errors_seen - 1 : 0);
  for (std::uint32_t i = first; i < count; ++i) {
    std::uint64_t start = 0;
    std::uint64_t sectors = 0;
    if (libewf_handle_get_checksum_error(reader.handle, i, &start, &sectors, &error) == 1) {
      reader.damaged[i] = {start * reader.sector_size, sectors * reader.sector_size};
    }
    libewf_error_free(&error);
  }
  reader.errors_seen = count;
}

std::string damage_text(const EwfReader& reader, std::uint64_t offset, std::uint64_t length) {
  for (const auto& [start, size] : reader.damaged) {
    if (start < offset + length && offset < start + size) {
      return "the image's chunk at byte " + std::to_string(start) +
             " failed its checksum or lies in a missing segment";
    }
  }
  return {};
}

ssize_t read_ewf(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t length) {
  const EwfReader& reader = *reinterpret_cast<ExternalImage*>(image)->reader;
  const std::lock_guard lock(reader.mutex);
  libewf_error_t* error = nullptr;
  const ssize_t got = libewf_handle_read_random(reader.handle, buffer, length,
                                                static_cast<off64_t>(offset), &error);
  const std::string failed = ewf_message(error, "the read failed");
  note_damage(reader);
  const std::string damage =
      damage_text(reader, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length));
  if (got >= 0 && !damage.empty() && reader.tolerant == std::this_thread::get_id()) {
    if (reader.tolerated.empty()) {
      reader.tolerated = damage;
    }
    return got;
  }
  if (got < 0 || !damage.empty()) {
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("%s", damage.empty() ? failed.c_str() : damage.c_str());
    return -1;
  }
  return got;
}

void close_ewf(TSK_IMG_INFO* image) {
  auto* external = reinterpret_cast<ExternalImage*>(image);
  libewf_error_t* error = nullptr;
  libewf_handle_close(external->reader->handle, &error);
  libewf_error_free(&error);
  libewf_handle_free(&external->reader->handle, &error);
  libewf_error_free(&error);
  delete external->reader;
  pthread_mutex_destroy(&image->cache_lock.mutex);
  delete external;
}

void print_ewf(TSK_IMG_INFO*, FILE* out) {
  std::fputs("IMAGE FILE INFORMATION\nType: ewf (through libewf)\n", out);
}

}  // namespace

std::string next_ewf_segment(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() != dot + 4) {
    return {};
  }
  const std::string digits = name.substr(dot + 2);
  if (!std::isdigit(static_cast<unsigned char>(digits[0])) ||
      !std::isdigit(static_cast<unsigned char>(digits[1]))) {
    return {};
  }
  const int number = std::stoi(digits) + 1;
  if (number > 99) {
    return {};
  }
  std::string next = name;
  next[dot + 2] = static_cast<char>('0' + number / 10);
  next[dot + 3] = static_cast<char>('0' + number % 10);
  return next;
}

bool ewf_segment_suffix(std::string_view first, std::string_view suffix) {
  const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  // "E01", or "Ex01" for the newer format: a letter, and a counter of two
  // digits that the first segment starts.
  const bool newer = first.size() == 4 && upper(first[1]) == 'X';
  if ((first.size() != 3 && !newer) || suffix.size() != first.size() || !letter(first[0]) ||
      !digit(first[first.size() - 2]) || !digit(first.back())) {
    return false;
  }
  // Past the 99th segment the counter takes letters (EAA to EZZ); a file
  // system that ignores case takes "e05" for "E05". The letter before the
  // counter moves on only past the 775th (FAA), where the names would take
  // in ordinary ones such as ".xml": those are left out.
  if (upper(suffix[0]) != upper(first[0]) || (newer && upper(suffix[1]) != 'X')) {
    return false;
  }
  const std::string_view counter = suffix.substr(suffix.size() - 2);
  return (digit(counter[0]) && digit(counter[1]) && counter != "00") ||
         (letter(counter[0]) && letter(counter[1]));
}

EwfOpening open_ewf(const std::string& first) {
  EwfOpening opening;
  char** names = nullptr;
  int count = 0;
  libewf_error_t* error = nullptr;
  std::vector<std::string> segments{first};  // a renamed set: its one file
  if (libewf_glob(first.c_str(), first.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) ==
      1) {
    segments.assign(names, names + count);
    libewf_glob_free(names, count, &error);
  }
  libewf_error_free(&error);
  // The names stop at the first one missing; a later one that exists
  // means a gap, whose segments (and all after it) cannot be read.
  std::string missing = segments.empty() ? std::string{} : next_ewf_segment(segments.back());
  for (std::string later = missing; !later.empty(); later = next_ewf_segment(later)) {
    if (std::filesystem::exists(later)) {
      opening.missing.push_back(missing +
                                " is missing from the set: the segments after it are "
                                "not read");
      break;
    }
  }
  opening.segments = static_cast<int>(segments.size());
  auto reader = std::make_unique<EwfReader>();
  std::vector<const char*> list;
  for (const std::string& segment : segments) {
    list.push_back(segment.c_str());
  }
  size64_t media = 0;
  std::uint32_t bytes_per_sector = 0;
  if (libewf_handle_initialize(&reader->handle, &error) != 1 ||
      libewf_handle_open(reader->handle, const_cast<char* const*>(list.data()),
                         static_cast<int>(list.size()), LIBEWF_OPEN_READ, &error) != 1 ||
      libewf_handle_get_media_size(reader->handle, &media, &error) != 1) {
    opening.problem = ewf_message(error, "the set cannot be opened");
    if (reader->handle != nullptr) {
      libewf_handle_free(&reader->handle, &error);
      libewf_error_free(&error);
    }
    return opening;
  }
  if (libewf_handle_get_bytes_per_sector(reader->handle, &bytes_per_sector, &error) == 1 &&
      bytes_per_sector != 0) {
    reader->sector_size = bytes_per_sector;
  }
  libewf_error_free(&error);
  auto* external = new ExternalImage{};
  external->reader = reader.get();
  TSK_IMG_INFO* image = tsk_img_open_external(external, static_cast<TSK_OFF_T>(media),
                                              static_cast<unsigned>(reader->sector_size), read_ewf,
                                              close_ewf, print_ewf);
  if (image == nullptr) {
    opening.problem = "the set cannot be opened";
    libewf_handle_close(reader->handle, &error);
    libewf_error_free(&error);
    libewf_handle_free(&reader->handle, &error);
    libewf_error_free(&error);
    delete external;
    return opening;
  }
  opening.reader = reader.release();
  opening.image = image;
  // A set that ends before its media does (its last segments missing):
  // the media's last chunk cannot be read.
  if (media > 0) {
    char last[512];
    const std::uint64_t at = media - std::min<std::uint64_t>(media, sizeof last);
    if (image->read(image, static_cast<TSK_OFF_T>(at), last, sizeof last) < 0 &&
        !ewf_damage(*opening.reader, at, sizeof last).empty()) {
      opening.missing.push_back("the set ends before its media does (" + std::to_string(media) +
                                " bytes): a last segment is missing or damaged");
    }
    tsk_error_reset();
  }
  return opening;
}

void ewf_tolerate(const EwfReader& reader, bool on) {
  const std::lock_guard lock(reader.mutex);
  reader.tolerant = on ? std::this_thread::get_id() : std::thread::id{};
}

std::string ewf_tolerated(const EwfReader& reader) {
  const std::lock_guard lock(reader.mutex);
  return std::exchange(reader.tolerated, std::string{});
}

std::string ewf_damage(const EwfReader& reader, std::uint64_t offset, std::uint64_t length) {
  const std::lock_guard lock(reader.mutex);
  return damage_text(reader, offset, length);
}

std::string ewf_version() {
  return libewf_get_version();
}

void ewf_facts(const EwfReader& reader, ImageFacts& facts) {
  const std::lock_guard lock(reader.mutex);
  libewf_error_t* error = nullptr;
  // Dates as "YYYY-MM-DDTHH:MM:SS" in local time, which libewf makes from
  // the stored time with localtime(): turned back the same way, they are
  // given in UTC.
  libewf_handle_set_header_values_date_format(reader.handle, LIBEWF_DATE_FORMAT_ISO8601, &error);
  libewf_error_free(&error);
  const auto value = [&](const char* identifier, bool hash) {
    const auto* name = reinterpret_cast<const std::uint8_t*>(identifier);
    const std::size_t length = std::strlen(identifier);
    std::size_t size = 0;
    const int sized =
        hash ? libewf_handle_get_utf8_hash_value_size(reader.handle, name, length, &size, &error)
             : libewf_handle_get_utf8_header_value_size(reader.handle, name, length, &size, &error);
    libewf_error_free(&error);
    if (sized != 1 || size == 0) {
      return std::string();
    }
    std::vector<std::uint8_t> text(size + 1);
    const int got = hash ? libewf_handle_get_utf8_hash_value(reader.handle, name, length,
                                                             text.data(), text.size(), &error)
                         : libewf_handle_get_utf8_header_value(reader.handle, name, length,
                                                               text.data(), text.size(), &error);
    libewf_error_free(&error);
    return got == 1 ? std::string(reinterpret_cast<const char*>(text.data())) : std::string();
  };
  const auto utc = [](const std::string& local) {
    std::tm parts{};
    parts.tm_isdst = -1;
    char end = 0;
    if (std::sscanf(local.c_str(), "%d-%d-%dT%d:%d:%d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &end) != 6) {
      return local + " (as stored; zone unknown)";
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t seconds = std::mktime(&parts);
    return seconds == -1 ? local + " (as stored; zone unknown)"
                         : iso_time({.seconds = static_cast<std::int64_t>(seconds)});
  };
  for (const char* identifier :
       {"case_number", "evidence_number", "examiner_name", "description", "notes", "acquiry_date",
        "system_date", "acquiry_software", "acquiry_software_version", "acquiry_operating_system",
        "model", "serial_number"}) {
    std::string text = value(identifier, false);
    if (!text.empty()) {
      const bool date = std::strcmp(identifier, "acquiry_date") == 0 ||
                        std::strcmp(identifier, "system_date") == 0;
      facts.acquisition.emplace_back(identifier, date ? utc(text) : std::move(text));
    }
  }
  const auto lower = [](std::string hex) {
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
  };
  facts.stored_md5 = lower(value("MD5", true));
  facts.stored_sha1 = lower(value("SHA1", true));
}

}  // namespace vauldry::scan
