#include "scan/evidence/dfxml.h"

#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <libxml/xmlwriter.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/records/output_format.h"
#include "scan/sources/image_source.h"
#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

constexpr const char* DFXML_NAMESPACE =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr const char* DUBLIN_CORE = "http://purl.org/dc/elements/1.1/";
constexpr std::size_t COPY_CHUNK = 64 * 1024;

using Writer = std::unique_ptr<xmlTextWriter, decltype(&xmlFreeTextWriter)>;

const xmlChar* text(const char* value) {
  // Only the pointer type changes; the bytes are not converted and must already be UTF-8.
  return reinterpret_cast<const xmlChar*>(value);
}

// Every call of the writer gives -1 on a failure; the first one is kept.
struct Xml {
  // Borrowed: the caller's Writer frees it and must outlive this struct.
  xmlTextWriterPtr writer;
  bool failed = false;

  // Calls go on after a failure, and a later success does not clear the flag.
  void check(int result) { failed = failed || result < 0; }
  void open(const char* name) { check(xmlTextWriterStartElement(writer, text(name))); }
  void close() { check(xmlTextWriterEndElement(writer)); }
  // Unlike element, this does not replace forbidden characters, so values must already be valid
  // XML text.
  void attribute(const char* name, const std::string& value) {
    check(xmlTextWriterWriteAttribute(writer, text(name), text(value.c_str())));
  }
  // Text of an element: valid UTF-8 only, and no character XML 1.0
  // forbids (controls, U+FFFE, U+FFFF), each replaced by U+FFFD; text so
  // changed keeps its exact bytes in the attribute vauldry:base64.
  void element(const char* name, const std::string& value) {
    bool replaced = false;
    const std::string shown = valid_utf8(value, replaced);
    std::string allowed;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto byte = static_cast<unsigned char>(shown[i]);
      const bool control = byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
      // U+FFFE is EF BF BE and U+FFFF is EF BF BF; the mask 0xFE clears the lowest bit, so BE and
      // BF both compare equal to BE.
      const bool noncharacter = byte == 0xEF && i + 2 < shown.size() &&
                                static_cast<unsigned char>(shown[i + 1]) == 0xBF &&
                                (static_cast<unsigned char>(shown[i + 2]) & 0xFE) == 0xBE;
      if (control || noncharacter) {
        allowed += "\xEF\xBF\xBD";
        // Passes the two remaining bytes of the character; the loop's own step passes the first.
        i += noncharacter ? 2 : 0;
        replaced = true;
      } else {
        allowed += shown[i];
      }
    }
    open(name);
    if (replaced) {
      // Has to come between the start tag and the text. It encodes the original value, not the
      // cleaned one, so the exact bytes can be recovered.
      attribute("vauldry:base64", base64(value));
    }
    check(xmlTextWriterWriteString(writer, text(allowed.c_str())));
    close();
  }
};

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

// A JSON value as element text: strings as they are, null as nothing.
std::string json_text(const nlohmann::ordered_json& value) {
  // dump would put quotes and escapes around a string, so strings are taken raw; numbers,
  // booleans, arrays and objects keep their JSON form. write_fileobject drops nulls before
  // calling.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The innermost file system a record lies in that names its files, or
// null (a folder's file, a carved picture of space no file system holds).
const Layer* file_system_of(const ScanRecord& record) {
  const Layer* found = nullptr;
  for (const Layer* layer = record.layers.get(); layer != nullptr && found == nullptr;
       layer = layer->outer.get()) {
    found = layer->kind == "file system" && !layer->path.empty() ? layer : nullptr;
  }
  return found;
}

// A record's name as fiwalk gives it: its path inside its file system
// ("dir/file.bmp" for "disk.img/vol2/dir/file.bmp"); the whole path for a
// file no file system names (a folder's, a carved picture's). The whole
// path is vauldry:path, as in JSON Lines.
std::string fiwalk_filename(const ScanRecord& record) {
  const Layer* fs = file_system_of(record);
  if (fs == nullptr || record.path.size() <= fs->path.size() + 1 ||
      !record.path.starts_with(fs->path) || record.path[fs->path.size()] != '/') {
    return record.path;
  }
  return record.path.substr(fs->path.size() + 1);
}

void write_fileobject(Xml& xml, const ScanRecord& record, const RecordColumns& columns) {
  xml.open("fileobject");
  xml.element("filename", fiwalk_filename(record));
  if (record.size) {
    xml.element("filesize", number(*record.size));
  }
  // The standard elements a record's layers say, in DFXML's order.
  for (const std::string_view element : {"alloc", "inode"}) {
    const LayerFact* said = nullptr;
    for_each_fact(record.layers, [&](const Layer&, const LayerFact& fact) {
      said = fact.dfxml == element && fact.type != FactType::none ? &fact : said;
    });
    if (said != nullptr) {
      xml.element(std::string(element).c_str(),
                  said->type == FactType::flag     ? (said->flag != said->dfxml_inverse ? "1" : "0")
                  : said->type == FactType::number ? number(said->number)
                                                   : said->text);
    }
  }
  for (const NamedTime& named : named_times(record.times)) {
    if (named.time) {
      xml.element(named.field, iso_time(*named.time));
    }
  }
  if (!record.byte_runs.empty()) {
    // A file of a volume a library decoded (a logical volume, a shadow copy
    // store, a decrypted volume) has its runs in that volume's bytes, which
    // are not the image's at any one offset: they are given as such.
    const bool in_layer = find_fact(record.layers, "volume_kind") != nullptr;
    xml.open("byte_runs");
    for (const ByteRun& run : record.byte_runs) {
      xml.open("byte_run");
      xml.attribute("file_offset", number(run.file_offset));
      if (run.zeros) {
        xml.attribute("fill", "0");
      } else if (run.resident) {
        // fiwalk writes 0 for a resident run's fs_offset and img_offset;
        // where the metadata record lies is not given here, so neither is
        // written.
      } else {
        xml.attribute(in_layer ? "vauldry:volume_offset" : "img_offset", number(run.image_offset));
      }
      xml.attribute("len", number(run.length));
      if (run.resident) {
        xml.attribute("type", "resident");
      }
      xml.close();
    }
    xml.close();
  }
  if (record.hashes) {
    for (const auto& [type, digest] :
         {std::pair{"md5", &record.hashes->md5}, std::pair{"sha1", &record.hashes->sha1},
          std::pair{"sha256", &record.hashes->sha256}}) {
      xml.open("hashdigest");
      xml.attribute("type", type);
      xml.check(xmlTextWriterWriteString(xml.writer, text(digest->c_str())));
      xml.close();
    }
  }
  // The record's own fields, as JSON Lines has them.
  const auto json =
      nlohmann::ordered_json::parse(format_record(record, OutputFormat::jsonl, columns));
  for (const auto& [key, value] : json.items()) {
    if (!value.is_null()) {
      xml.element(("vauldry:" + key).c_str(), json_text(value));
    }
  }
  xml.close();
}

void write_creator(Xml& xml, const ReportFacts& facts) {
  xml.open("creator");
  xml.attribute("version", "1.0");
  xml.element("program", "vauldry-scan");
  xml.element("version", facts.version.substr(facts.version.rfind(' ') + 1));
  xml.open("build_environment");
#ifdef __VERSION__
  xml.element("compiler", __VERSION__);
#endif
  std::vector<std::pair<std::string, std::string>> libraries = image_library_versions();
  libraries.emplace_back("libxml2", LIBXML_DOTTED_VERSION);
  libraries.emplace_back("openssl", OpenSSL_version(OPENSSL_VERSION));
  for (const auto& [name, version] : libraries) {
    xml.open("library");
    xml.attribute("name", name.c_str());
    xml.attribute("version", version);
    xml.close();
  }
  xml.close();
  xml.open("execution_environment");
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    xml.element("host", host.data());
  }
  xml.element("uid", std::to_string(::getuid()));
  xml.element("command_line", command_line_text(facts.command_line));
  xml.element("start_time", iso_time({.seconds = facts.started}));
  xml.element("end_time", iso_time({.seconds = facts.ended}));
  xml.element("vauldry:run_ended", how_the_run_ended(facts.totals));
  xml.element("vauldry:fat_timezone", fat_zone_text(facts.totals.fat_zone));
  xml.close();
  xml.close();
}

void write_source(Xml& xml, const ImageFacts& image) {
  xml.open("source");
  xml.element("image_filename", image.path);
  xml.element("imagesize", number(image.size));
  xml.element("vauldry:kind", image.kind);
  xml.element("vauldry:files", std::to_string(image.files));
  if (!image.volumes.empty()) {
    xml.element("vauldry:partitions", image.volumes);
  }
  for (const auto& [name, value] : image.acquisition) {
    xml.element(("vauldry:" + name).c_str(), value);
  }
  // The digests of the media as read (--verify) first, so that a reader
  // taking the first md5 takes those; then the ones the container stores,
  // marked vauldry:stored.
  if (image.verified) {
    for (const auto& [type, digest] : {std::pair{"md5", &image.md5}, std::pair{"sha1", &image.sha1},
                                       std::pair{"sha256", &image.sha256}}) {
      xml.open("hashdigest");
      xml.attribute("type", type);
      xml.attribute("vauldry:of", "the media as read");
      xml.check(xmlTextWriterWriteString(xml.writer, text(digest->c_str())));
      xml.close();
    }
  }
  for (const auto& [type, digest] :
       {std::pair{"md5", &image.stored_md5}, std::pair{"sha1", &image.stored_sha1}}) {
    if (!digest->empty()) {
      xml.open("hashdigest");
      xml.attribute("type", type);
      xml.attribute("vauldry:stored", "1");
      xml.attribute("vauldry:of", "stored in the image");
      xml.check(xmlTextWriterWriteString(xml.writer, text(digest->c_str())));
      xml.close();
    }
  }
  xml.element("vauldry:verification", verification_text(image));
  xml.close();
}

// A file system's volume element opened, with what fiwalk gives of it in
// its order (`partition_offset`: where the file system starts in the image
// the walk reads), then where it was found and the partition that holds
// it. Its file objects follow; the caller closes it.
void open_volume(Xml& xml, const ImageFacts& image, const FileSystemMet& fs) {
  xml.open("volume");
  xml.attribute("offset", number(fs.offset));
  xml.element("partition_offset", number(fs.offset));
  if (fs.sector_size != 0) {
    xml.element("sector_size", number(fs.sector_size));
  }
  xml.element("block_size", number(fs.block_size));
  xml.element("ftype", number(fs.type));
  xml.element("ftype_str", fs.kind);
  xml.element("block_count", number(fs.block_count));
  xml.element("first_block", number(fs.first_block));
  xml.element("last_block", number(fs.last_block));
  xml.element("vauldry:image", image.path);
  if (!fs.layer.empty()) {
    xml.element("vauldry:layer", fs.layer);
  }
  xml.element("vauldry:path", fs.path);
  // The partition's entry as mmls numbers it (its first column, the N of
  // the path's "volN"), its description and its first sector.
  if (fs.partition) {
    xml.element("vauldry:partition", number(fs.partition->number));
    xml.element("vauldry:partition_type", fs.partition->type);
    xml.element("vauldry:start_sector", number(fs.partition->start));
  }
}

// Each file object in the scratch file is framed by a line "LENGTH KEY",
// KEY the hex of the path of the file system it lies in (empty for none).
// A frame's line read: false at the end of the file or on a malformed one.
bool read_frame(std::FILE* in, std::size_t& length, std::string& key) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line += static_cast<char>(c);
  }
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || space == 0) {
    return false;
  }
  length = 0;
  for (std::size_t i = 0; i < space; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return false;
    }
    length = length * 10 + static_cast<std::size_t>(line[i] - '0');
  }
  key.clear();
  for (std::size_t i = space + 1; i + 1 < line.size(); i += 2) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    key += static_cast<char>(digit(line[i]) * 16 + digit(line[i + 1]));
  }
  return true;
}

// The file objects, as the workers' writer made them, in walk order: each
// inside the volume element of its file system. A walk gives a file
// system's records together, so a volume is opened where the file system
// changes and closed where it changes again (one met again later gets a
// volume element of its own again); records no file system names stand
// outside. Gives the file systems whose volume was written.
std::vector<const FileSystemMet*> write_fileobjects(Xml& xml, const ReportFacts& facts,
                                                    std::FILE* fileobjects) {
  std::map<std::string, std::pair<const ImageFacts*, const FileSystemMet*>> by_path;
  for (const ImageFacts& image : facts.totals.images) {
    for (const FileSystemMet& fs : image.file_systems) {
      by_path.try_emplace(fs.path, &image, &fs);
    }
  }
  std::vector<const FileSystemMet*> written;
  const FileSystemMet* open = nullptr;
  std::size_t length = 0;
  std::string key;
  std::array<char, COPY_CHUNK> chunk{};
  while (!xml.failed && read_frame(fileobjects, length, key)) {
    const auto found = key.empty() ? by_path.end() : by_path.find(key);
    const FileSystemMet* fs = found != by_path.end() ? found->second.second : nullptr;
    if (fs != open) {
      if (open != nullptr) {
        xml.close();
      }
      if (fs != nullptr) {
        open_volume(xml, *found->second.first, *fs);
        written.push_back(fs);
      }
      open = fs;
      xml.check(xmlTextWriterWriteString(xml.writer, text("\n")));
    }
    while (length > 0) {
      const std::size_t got =
          std::fread(chunk.data(), 1, std::min(length, chunk.size()), fileobjects);
      if (got == 0) {
        xml.failed = true;
        break;
      }
      xml.check(xmlTextWriterWriteRawLen(xml.writer, text(chunk.data()), static_cast<int>(got)));
      length -= got;
    }
  }
  if (!std::feof(fileobjects)) {
    xml.failed = true;  // a frame the scratch file should not hold, or a read that failed
  }
  if (open != nullptr) {
    xml.close();
  }
  return written;
}

}  // namespace

void prepare_dfxml() {
  // Sets up libxml2's global state, which should be done once in one thread before others use the
  // library.
  xmlInitParser();
}

std::string dfxml_fileobject(const ScanRecord& record, const RecordColumns& columns) {
  const std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(),
                                                                    xmlBufferFree);
  if (!buffer) {
    return {};
  }
  Writer writer(xmlNewTextWriterMemory(buffer.get(), 0), xmlFreeTextWriter);
  if (!writer) {
    return {};
  }
  Xml xml{.writer = writer.get()};
  write_fileobject(xml, record, columns);
  xml.check(xmlTextWriterFlush(writer.get()));
  writer.reset();
  const std::string fileobject =
      std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                  static_cast<std::size_t>(xmlBufferLength(buffer.get()))) +
      "\n";
  const Layer* fs = file_system_of(record);
  return std::to_string(fileobject.size()) + " " +
         hex_text(fs != nullptr ? std::span(reinterpret_cast<const std::uint8_t*>(fs->path.data()),
                                            fs->path.size())
                                : std::span<const std::uint8_t>{}) +
         "\n" + fileobject;
}

bool write_dfxml(std::FILE* out, const ReportFacts& facts, std::FILE* fileobjects) {
  xmlOutputBufferPtr output = xmlOutputBufferCreateFile(out, nullptr);
  if (output == nullptr) {
    return false;
  }
  Writer writer(xmlNewTextWriter(output), xmlFreeTextWriter);  // owns `output` now
  if (!writer) {
    xmlOutputBufferClose(output);
    return false;
  }
  Xml xml{.writer = writer.get()};
  xml.check(xmlTextWriterSetIndent(writer.get(), 1));
  xml.check(xmlTextWriterStartDocument(writer.get(), "1.0", "UTF-8", nullptr));
  xml.open("dfxml");
  xml.attribute("xmlns", DFXML_NAMESPACE);
  xml.attribute("xmlns:dc", DUBLIN_CORE);
  xml.attribute("xmlns:vauldry", DFXML_SCAN_NAMESPACE);
  xml.attribute("version", "1.0");
  xml.open("metadata");
  xml.element("dc:type", "Triage of BMP pictures for data hidden by Vauldry");
  // The examiner made the record; the case it belongs to has no Dublin
  // Core element of its own.
  if (!facts.examiner.empty()) {
    xml.element("dc:creator", facts.examiner);
    xml.element("vauldry:examiner", facts.examiner);
  }
  if (!facts.case_id.empty()) {
    xml.element("vauldry:case", facts.case_id);
  }
  xml.close();
  write_creator(xml, facts);
  for (const ImageFacts& image : facts.totals.images) {
    write_source(xml, image);
  }
  for (const ImageFacts& image : facts.totals.images) {
    for (const LayerMet& layer : image.layers) {
      xml.open("volume");
      xml.element("vauldry:image", image.path);
      xml.element("vauldry:layer", layer.path);
      xml.element("vauldry:layer_kind", layer.kind);
      if (!layer.facts.empty()) {
        xml.element("vauldry:layer_facts", layer.facts);
      }
      xml.element("vauldry:opened", layer.opened ? "1" : "0");
      if (!layer.opened) {
        xml.element("vauldry:reason", layer.reason);
      }
      xml.close();
    }
  }
  for (const std::string& path : facts.paths) {
    xml.element("vauldry:path_scanned", path);
  }
  if (std::fflush(fileobjects) != 0 || std::fseek(fileobjects, 0, SEEK_SET) != 0) {
    return false;
  }
  const std::vector<const FileSystemMet*> written = write_fileobjects(xml, facts, fileobjects);
  // The file systems no record lies in, their volumes empty.
  for (const ImageFacts& image : facts.totals.images) {
    for (const FileSystemMet& fs : image.file_systems) {
      if (std::find(written.begin(), written.end(), &fs) == written.end()) {
        open_volume(xml, image, fs);
        xml.close();
      }
    }
  }
  xml.close();
  xml.check(xmlTextWriterEndDocument(writer.get()));
  xml.check(xmlTextWriterFlush(writer.get()));
  return !xml.failed && std::ferror(fileobjects) == 0;
}

}  // namespace vauldry::scan
