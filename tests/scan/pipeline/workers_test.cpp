// Files that hold files: a container's members are scanned as files of
// their own, their records right after the container's, in the order it
// yields them, whatever the number of jobs; their evidence is numbered
// after their task's. The container kind here is the tests' own "pack"
// (a signature, then each member's length and bytes), read through the
// container's reader as a real kind reads its members.
#include "scan/pipeline/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scan/scanner.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry::scan {
namespace {

constexpr std::string_view PACK_SIGNATURE = "VPAK";

// A pack of `members`: the signature, then each member as 4 bytes of
// length (little-endian) and its bytes.
std::string pack(const std::vector<std::string>& members) {
  std::string bytes(PACK_SIGNATURE);
  for (const std::string& member : members) {
    const auto length = static_cast<std::uint32_t>(member.size());
    for (int shift = 0; shift < 32; shift += 8) {
      bytes += static_cast<char>((length >> shift) & 0xFF);
    }
    bytes += member;
  }
  return bytes;
}

// A member as its source knows it: a stretch of the open container.
struct PackMember {
  const TaskFile* pack;
  std::int64_t offset;
  std::int64_t size;
  LayerChain layers;
};

const PackMember& member_of(const ScanTask& task) {
  return *static_cast<const PackMember*>(task.item.get());
}

void open_member(const ScanTask& task, const FileAccess&, const TaskFileUse& use) {
  const PackMember& member = member_of(task);
  TaskFile file{.kind = FileKind::regular, .size = member.size};
  file.read_at = [&member](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
    const std::int64_t left = std::max<std::int64_t>(0, member.size - offset);
    const auto wanted = std::min<std::int64_t>(left, static_cast<std::int64_t>(into.size()));
    return member.pack->read_at(member.offset + offset,
                                into.first(static_cast<std::size_t>(wanted)));
  };
  use(file);
}

LayerChain member_layers(const ScanTask& task) {
  return member_of(task).layers;
}

const SourceKind PACK_MEMBERS{.name = "pack members", .open = open_member, .layers = member_layers};

bool recognises_pack(std::span<const std::uint8_t> head) {
  return head.size() >= PACK_SIGNATURE.size() &&
         std::memcmp(head.data(), PACK_SIGNATURE.data(), PACK_SIGNATURE.size()) == 0;
}

bool expand_pack(const ScanTask& container, const TaskFile& file, const LayerChain& layers,
                 const ContainerContext&, const YieldTask& yield) {
  std::int64_t at = static_cast<std::int64_t>(PACK_SIGNATURE.size());
  for (int index = 1; at + 4 <= file.size; ++index) {
    std::uint8_t length_bytes[4];
    if (file.read_at(at, length_bytes) != 4) {
      return true;
    }
    const std::int64_t length = length_bytes[0] | length_bytes[1] << 8 | length_bytes[2] << 16 |
                                static_cast<std::int64_t>(length_bytes[3]) << 24;
    const std::string name = "member-" + std::to_string(index);
    const auto member = std::make_shared<const PackMember>(
        PackMember{.pack = &file,
                   .offset = at + 4,
                   .size = std::min(length, file.size - at - 4),
                   .layers = add_layer(layers, "member", {text_fact("member", name)})});
    if (!yield(
            {.path = task_path(container) + "/" + name, .source = &PACK_MEMBERS, .item = member})) {
      return false;
    }
    at += 4 + length;
  }
  return true;
}

const ContainerKind PACKS{.name = "pack", .recognises = recognises_pack, .expand = expand_pack};

std::string carrier(const std::string& message) {
  const test::BmpLayout layout{.width = 64, .height = 8};
  std::string picture = test::make_bmp(layout);
  test::hide_message(picture, layout, message);
  return picture;
}

std::string scan_with_packs(const std::string& root, unsigned jobs, const std::string& extract = {},
                            const FileAccess& access = system_file_access()) {
  ScanOptions options;
  options.paths = {root};
  options.format = OutputFormat::jsonl;
  options.jobs = jobs;
  options.extract_dir = extract;
  options.containers = {&PACKS};
  std::ostringstream out;
  std::ostringstream status;
  scan(options, out, status, access);
  return out.str();
}

std::vector<std::string> paths_of(const std::string& jsonl, const std::string& root) {
  std::vector<std::string> paths;
  for (const std::string& line : test::split_lines(jsonl)) {
    const auto json = nlohmann::json::parse(line);
    std::string path = json["path"].get<std::string>().substr(root.size() + 1);
    std::replace(path.begin(), path.end(), '\\', '/');
    paths.push_back(path + " " + json["verdict"].get<std::string>());
  }
  return paths;
}

TEST(Containers, MembersFollowTheirContainerInTheSameOrderForAnyJobs) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  // Many plain files around the packs, so other workers finish the records
  // after a pack long before its members are read.
  for (int i = 0; i < 120; ++i) {
    const std::string number = (i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
    dir.write("tree/f" + number + ".bmp", carrier("plain " + number));
  }
  const std::string nested = pack({carrier("inner one"), "not a picture"});
  dir.write("tree/f040.vpak",
            pack({carrier("outer one"), nested, test::make_bmp({.width = 16, .height = 2})}));
  dir.write("tree/f041.vpak", pack({}));
  const std::string root = dir.path_of("tree");

  const std::string one = scan_with_packs(root, 1);
  // With more jobs, the first file's reads wait until the pack is open, so
  // the pack's worker always has records before its own still to come.
  struct FirstFileHeld {
    std::mutex mutex;
    std::condition_variable opened;
    bool pack_open = false;
    std::atomic<int> first_fd{-1};
  } held;
  const FileAccess system = system_file_access();
  FileAccess access = system;
  access.open = [&](const FileTarget& file, OpenHow how) {
    const int fd = system.open(file, how);
    if (std::string_view(file.name).ends_with("f000.bmp")) {
      held.first_fd = fd;
    } else if (std::string_view(file.name).ends_with(".vpak")) {
      const std::lock_guard lock(held.mutex);
      held.pack_open = true;
      held.opened.notify_all();
    }
    return fd;
  };
  access.pread = [&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
    if (fd == held.first_fd) {
      std::unique_lock lock(held.mutex);
      held.opened.wait_for(lock, std::chrono::seconds(10), [&] { return held.pack_open; });
    }
    return system.pread(fd, buffer, count, offset);
  };
  for (const unsigned jobs : {2u, 16u}) {
    held.pack_open = false;
    held.first_fd = -1;
    EXPECT_EQ(scan_with_packs(root, jobs, {}, access), one) << jobs << " jobs";
  }
  const std::vector<std::string> paths = paths_of(one, root);
  ASSERT_EQ(paths.size(), 120u + 2 + 4) << one;
  const std::vector<std::string> expected = {
      "f040.bmp hidden",
      "f040.vpak not-bmp",  // a container has its record, though no picture
      "f040.vpak/member-1 hidden",
      "f040.vpak/member-2 not-bmp",
      "f040.vpak/member-2/member-1 hidden",  // its text member is no picture: no record
      "f040.vpak/member-3 none",
      "f041.bmp hidden",
      "f041.vpak not-bmp",
      "f042.bmp hidden",
  };
  const auto at = std::find(paths.begin(), paths.end(), expected.front());
  ASSERT_NE(at, paths.end()) << one;
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(expected.size())),
            expected);

  // A member's layers lie inside its container's: the nested member says
  // the member it is, once, and its whole chain as `layers`; no key twice.
  std::size_t nested_members = 0;
  for (const std::string& line : test::split_lines(one)) {
    const auto json = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), line);
    if (json["path"].get<std::string>().ends_with("member-2/member-1")) {
      ++nested_members;
      EXPECT_EQ(json["member"], "member-1") << line;
      EXPECT_EQ(json["layers"],
                nlohmann::ordered_json::parse(R"([{"kind":"member","member":"member-2"},)"
                                              R"({"kind":"member","member":"member-1"}])"))
          << line;
    }
  }
  EXPECT_EQ(nested_members, 1u);
}

TEST(Containers, MembersEvidenceIsNumberedAfterTheirTask) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no extraction";
#endif
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  dir.write("tree/a.bmp", carrier("first"));
  dir.write("tree/b.vpak", pack({carrier("one"), pack({carrier("two")})}));
  const std::string root = dir.path_of("tree");
  const std::string extract = dir.path_of("bytes");
  const std::string out = scan_with_packs(root, 4, extract);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(extract)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"000001-a.bmp.bin", "000002.1-member-1.bin",
                                             "000002.3-member-1.bin"}))
      << out;
  for (const std::string& line : test::split_lines(out)) {
    const auto json = nlohmann::json::parse(line);
    if (json["verdict"] == "hidden") {
      EXPECT_TRUE(std::filesystem::exists(extract + "/" + json["extracted"].get<std::string>()))
          << line;
    }
  }
}

// A stop while a container's members are read: the records written are the
// first ones of a whole scan's, none after the member the stop cut, and
// every extraction file left has its record.
TEST(Containers, AStopAmongMembersWritesNoRecordAfterTheCut) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no extraction";
#endif
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  dir.write("tree/a.bmp", carrier("before"));
  std::vector<std::string> members;
  for (int i = 0; i < 12; ++i) {
    members.push_back(carrier("member " + std::to_string(i)));
  }
  dir.write("tree/b.vpak", pack(members));
  dir.write("tree/c.bmp", carrier("after"));
  const std::string root = dir.path_of("tree");
  const std::vector<std::string> whole = test::split_lines(scan_with_packs(root, 4));
  ASSERT_EQ(whole.size(), 15u);

  // The stop comes with the pack's twentieth read (its sixth member's).
  struct Reads {
    std::atomic<int> pack_fd{-1};
    std::atomic<int> count{0};
  } reads;
  FileAccess access = system_file_access();
  const FileAccess system = system_file_access();
  access.open = [&](const FileTarget& file, OpenHow how) {
    const int fd = system.open(file, how);
    if (std::string_view(file.name).ends_with("b.vpak")) {
      reads.pack_fd = fd;
    }
    return fd;
  };
  access.pread = [&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
    if (fd == reads.pack_fd) {
      ++reads.count;
    }
    return system.pread(fd, buffer, count, offset);
  };
  access.stop = [&] { return reads.count >= 20 ? 2 : 0; };
  const std::string extract = dir.path_of("bytes");
  const std::vector<std::string> cut = test::split_lines(scan_with_packs(root, 4, extract, access));
  ASSERT_GE(cut.size(), 2u);
  ASSERT_LT(cut.size(), whole.size());
  std::vector<std::string> extracted_named;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    auto line = nlohmann::json::parse(cut[i]);
    auto same = nlohmann::json::parse(whole[i]);
    EXPECT_EQ(line["path"], same["path"]) << i;
    extracted_named.push_back(line.value("extracted", std::string()));
  }
  for (const auto& entry : std::filesystem::directory_iterator(extract)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(extracted_named.begin(), extracted_named.end(), name),
              extracted_named.end())
        << name << " has no record";
  }
}

}  // namespace
}  // namespace vauldry::scan
