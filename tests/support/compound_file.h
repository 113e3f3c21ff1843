// Writes OLE compound files for the tests, from a tree of storages and
// streams: version 3, 512-byte sectors, one FAT, the directory after the
// streams' data. Streams shorter than 4096 bytes would belong in the mini
// stream, which is not written: each is padded with zeros to 4096.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vauldry::test {

struct CompoundEntry {
  std::string name;  // ASCII (a leading "\x01" as Office writes them)
  bool storage = false;
  std::string data{};                     // a stream's
  std::vector<CompoundEntry> children{};  // a storage's
  std::uint64_t modified = 0;             // FILETIME, 0: none
  std::uint64_t created = 0;
};

inline CompoundEntry compound_stream(std::string name, std::string data,
                                     std::uint64_t modified = 0) {
  return {.name = std::move(name), .data = std::move(data), .modified = modified};
}

inline CompoundEntry compound_storage(std::string name, std::vector<CompoundEntry> children) {
  return {.name = std::move(name), .storage = true, .children = std::move(children)};
}

struct CompoundFile {
  std::string bytes;
  std::size_t directory_at = 0;  // the file offset of directory entry 0 (the root)
  // Entries in the order they were numbered: the root, then each storage's
  // children before their own children.
  std::vector<std::string> entry_names{};
};

// Where entry `index`'s left sibling, right sibling and child links lie.
inline std::size_t compound_link_at(const CompoundFile& file, std::uint32_t index, int link) {
  return file.directory_at + std::size_t{index} * 128 + 68 + std::size_t(link) * 4;
}

inline void compound_put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + std::size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

namespace compound_detail {

constexpr std::uint32_t FREE = 0xFFFFFFFF;
constexpr std::uint32_t END = 0xFFFFFFFE;
constexpr std::uint32_t FAT_SECTOR = 0xFFFFFFFD;
constexpr std::uint32_t NONE = 0xFFFFFFFF;
constexpr std::size_t SECTOR = 512;

struct Flat {
  const CompoundEntry* entry = nullptr;
  std::uint32_t left = NONE, right = NONE, child = NONE;
  std::uint32_t start = END;
  std::uint32_t size = 0;
};

// Siblings in the order a reader looks names up by: shorter first, then
// by the upper-cased names.
inline bool before(const CompoundEntry* a, const CompoundEntry* b) {
  if (a->name.size() != b->name.size()) {
    return a->name.size() < b->name.size();
  }
  std::string x = a->name, y = b->name;
  std::transform(x.begin(), x.end(), x.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  std::transform(y.begin(), y.end(), y.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  return x < y;
}

// Numbers `children` after the entries so far, each the right sibling of
// the one before (a tree with only right links, in name order), then
// their children; gives the first one's number.
inline std::uint32_t number(std::vector<Flat>& flat, const std::vector<CompoundEntry>& children) {
  if (children.empty()) {
    return NONE;
  }
  std::vector<const CompoundEntry*> sorted;
  for (const CompoundEntry& child : children) {
    sorted.push_back(&child);
  }
  std::sort(sorted.begin(), sorted.end(), before);
  const auto first = static_cast<std::uint32_t>(flat.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    Flat node{.entry = sorted[i]};
    if (i + 1 < sorted.size()) {
      node.right = first + static_cast<std::uint32_t>(i + 1);
    }
    flat.push_back(node);
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->storage) {
      const std::uint32_t child = number(flat, sorted[i]->children);
      flat[first + i].child = child;
    }
  }
  return first;
}

inline void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

inline void put64(std::string& bytes, std::size_t at, std::uint64_t value) {
  compound_put32(bytes, at, static_cast<std::uint32_t>(value));
  compound_put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace compound_detail

// The compound file holding `root_children` under its root storage.
inline CompoundFile make_compound_file(const std::vector<CompoundEntry>& root_children) {
  using namespace compound_detail;
  static const CompoundEntry root{.name = "Root Entry", .storage = true};
  std::vector<Flat> flat{{.entry = &root}};
  flat[0].child = number(flat, root_children);

  // Sectors: each stream's data, then the directory, then the FAT.
  std::vector<std::uint32_t> fat;
  std::string data;
  const auto chain = [&](std::size_t sectors) {
    const auto start = static_cast<std::uint32_t>(fat.size());
    for (std::size_t i = 0; i < sectors; ++i) {
      fat.push_back(i + 1 < sectors ? static_cast<std::uint32_t>(fat.size() + 1) : END);
    }
    return start;
  };
  for (Flat& node : flat) {
    if (node.entry->storage) {
      continue;
    }
    std::string stream = node.entry->data;
    stream.resize(std::max<std::size_t>(stream.size(), 4096), '\0');
    node.size = static_cast<std::uint32_t>(stream.size());
    const std::size_t sectors = (stream.size() + SECTOR - 1) / SECTOR;
    node.start = chain(sectors);
    stream.resize(sectors * SECTOR, '\0');
    data += stream;
  }
  const std::size_t directory_sectors = (flat.size() * 128 + SECTOR - 1) / SECTOR;
  const std::uint32_t directory_start = chain(directory_sectors);
  std::size_t fat_sectors = 1;
  while ((fat.size() + fat_sectors + 127) / 128 > fat_sectors) {
    ++fat_sectors;
  }
  const auto fat_start = static_cast<std::uint32_t>(fat.size());
  for (std::size_t i = 0; i < fat_sectors; ++i) {
    fat.push_back(FAT_SECTOR);
  }
  fat.resize(fat_sectors * 128, FREE);

  std::string header(SECTOR, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(header, 24, 0x003E);
  put16(header, 26, 0x0003);
  put16(header, 28, 0xFFFE);
  put16(header, 30, 9);
  put16(header, 32, 6);
  compound_put32(header, 44, static_cast<std::uint32_t>(fat_sectors));
  compound_put32(header, 48, directory_start);
  compound_put32(header, 56, 4096);
  compound_put32(header, 60, END);
  compound_put32(header, 68, END);
  for (std::size_t i = 0; i < 109; ++i) {
    compound_put32(header, 76 + 4 * i,
                   i < fat_sectors ? fat_start + static_cast<std::uint32_t>(i) : FREE);
  }

  std::string directory(directory_sectors * SECTOR, '\0');
  std::vector<std::string> names;
  for (std::size_t i = 0; i < directory_sectors * SECTOR / 128; ++i) {
    const std::size_t at = i * 128;
    if (i >= flat.size()) {
      compound_put32(directory, at + 68, NONE);
      compound_put32(directory, at + 72, NONE);
      compound_put32(directory, at + 76, NONE);
      continue;
    }
    const Flat& node = flat[i];
    const std::string& name = node.entry->name;
    names.push_back(name);
    for (std::size_t c = 0; c < name.size() && c < 31; ++c) {
      put16(directory, at + 2 * c, static_cast<std::uint8_t>(name[c]));
    }
    put16(directory, at + 64,
          static_cast<std::uint16_t>((std::min<std::size_t>(name.size(), 31) + 1) * 2));
    directory[at + 66] = static_cast<char>(i == 0 ? 5 : node.entry->storage ? 1 : 2);
    directory[at + 67] = 1;  // black
    compound_put32(directory, at + 68, node.left);
    compound_put32(directory, at + 72, node.right);
    compound_put32(directory, at + 76, node.child);
    put64(directory, at + 100, node.entry->created);
    put64(directory, at + 108, node.entry->modified);
    compound_put32(directory, at + 116, node.entry->storage ? (i == 0 ? END : 0) : node.start);
    compound_put32(directory, at + 120, node.size);
  }

  std::string fat_bytes(fat.size() * 4, '\0');
  for (std::size_t i = 0; i < fat.size(); ++i) {
    compound_put32(fat_bytes, 4 * i, fat[i]);
  }
  CompoundFile file{.bytes = header + data + directory + fat_bytes,
                    .directory_at = SECTOR + data.size(),
                    .entry_names = std::move(names)};
  return file;
}

// OLE1 native data as a package object stores an embedded file: its total
// size, flags, the label, the source path, a temporary path, the data.
inline std::string ole10_native(std::string_view label, std::string_view data) {
  std::string body;
  const auto add32 = [&body](std::uint32_t value) {
    std::string four(4, '\0');
    compound_put32(four, 0, value);
    body += four;
  };
  body += std::string("\x02\x00", 2);
  body += std::string(label) + '\0';
  body += "C:\\Users\\me\\Pictures\\" + std::string(label) + '\0';
  add32(0x00030000);
  const std::string temporary = "C:\\Temp\\" + std::string(label);
  add32(static_cast<std::uint32_t>(temporary.size() + 1));
  body += temporary + '\0';
  add32(static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string total(4, '\0');
  compound_put32(total, 0, static_cast<std::uint32_t>(body.size()));
  return total + body;
}

}  // namespace vauldry::test
