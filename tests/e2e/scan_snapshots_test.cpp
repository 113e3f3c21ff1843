// NTFS volume shadow copies: each store of a volume is a layer of its own,
// walked after the live volume, its files under `VOLUME/vssN/...`. The
// truth is libvshadow's own reading of each store (a few lines of python
// over the library, written out as a raw volume) with The Sleuth Kit's
// `fls` and `icat` on it, and `vshadowinfo`'s list of stores: every file of
// a store has a record, or its bytes are those an earlier view (the live
// volume, an earlier store) gave for the same entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"
#include "support/shared_fixtures.h"

namespace vauldry {
namespace {

using test::text_after;

// The shared test images (see their README): vsstest.qcow2 holds one NTFS
// volume with two stores; the first holds `syslog`, which the live volume
// no longer has.
std::filesystem::path vss_fixture() {
  return test::shared_fixture("vsstest.qcow2.xz");
}

// `python3 - VOLUME INDEX OUT`: store INDEX (libvshadow's order) of the raw
// volume VOLUME, as libvshadow reads it, written to OUT (sparse).
constexpr const char* STORE_AS_RAW = R"(python3 - "$@" <<'PY'
import ctypes, sys
lib = ctypes.CDLL("libvshadow.so.1")
lib.libvshadow_store_read_buffer_at_offset.restype = ctypes.c_ssize_t
lib.libvshadow_store_read_buffer_at_offset.argtypes = [
    ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int64, ctypes.c_void_p]
error, volume, store, size = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_uint64()
assert lib.libvshadow_volume_initialize(ctypes.byref(volume), ctypes.byref(error)) == 1
assert lib.libvshadow_volume_open(volume, sys.argv[1].encode(), 1, ctypes.byref(error)) == 1
assert lib.libvshadow_volume_get_store(volume, int(sys.argv[2]), ctypes.byref(store),
                                       ctypes.byref(error)) == 1
assert lib.libvshadow_store_get_size(store, ctypes.byref(size), ctypes.byref(error)) == 1
chunk = 1 << 20
buffer = ctypes.create_string_buffer(chunk)
with open(sys.argv[3], "wb") as out:
    for at in range(0, size.value, chunk):
        wanted = min(chunk, size.value - at)
        got = lib.libvshadow_store_read_buffer_at_offset(store, buffer, wanted, at,
                                                          ctypes.byref(error))
        assert got == wanted, (at, got)
        data = buffer.raw
        if data.count(0, 0, wanted) != wanted:
            out.seek(at)
            out.write(data[:wanted])
    out.truncate(size.value)
PY
)";

// `python3 - VOLUME`: the first store the volume's catalog lists made
// unreadable: its list of copied blocks loses its header.
constexpr const char* DAMAGE_FIRST_STORE = R"(python3 - "$@" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as volume:
    volume.seek(0x1e00 + 0x30)
    catalog = struct.unpack("<Q", volume.read(8))[0]
    volume.seek(catalog)
    entries = volume.read(16384)
    lists = [struct.unpack_from("<Q", entries, at + 8)[0] for at in range(128, 16384, 128)
             if struct.unpack_from("<Q", entries, at)[0] == 3]
    volume.seek(lists[0])
    volume.write(bytes(128))
PY
)";

// The stores' creation times as `vshadowinfo` gives them ("Dec 03, 2013
// 06:35:09.736378700 UTC"), in its order, to the second in ISO 8601.
std::vector<std::string> creation_times(const std::string& vshadowinfo) {
  const std::map<std::string, std::string> months{
      {"Jan", "01"}, {"Feb", "02"}, {"Mar", "03"}, {"Apr", "04"}, {"May", "05"}, {"Jun", "06"},
      {"Jul", "07"}, {"Aug", "08"}, {"Sep", "09"}, {"Oct", "10"}, {"Nov", "11"}, {"Dec", "12"}};
  std::vector<std::string> times;
  for (const std::string& line : test::split_lines(vshadowinfo)) {
    const std::size_t colon = line.find(": ");
    if (line.find("Creation time") == std::string::npos || colon == std::string::npos) {
      continue;
    }
    const std::string when = line.substr(colon + 2);  // "Dec 03, 2013 06:35:09.7... UTC"
    times.push_back(when.substr(8, 4) + "-" + months.at(when.substr(0, 3)) + "-" +
                    when.substr(4, 2) + "T" + when.substr(13, 8) + "Z");
  }
  return times;
}

// The regular files `fls` lists in a raw volume, each with the MD5 of the
// bytes `icat` gives for it, by address.
struct Listing {
  std::vector<test::FlsEntry> entries{};
  std::map<std::string, std::string> digests{};  // by address
};

Listing listing_of(const std::filesystem::path& folder, const std::string& image) {
  const test::ToolRun listed = test::run_image_script(folder, "$t fls -r -p " + image);
  EXPECT_EQ(listed.status, 0) << image << ": " << listed.err;
  Listing listing{.entries = test::fls_regular_entries(listed.out)};
  std::string script;
  for (const test::FlsEntry& entry : listing.entries) {
    script += "echo \"" + entry.address + " $($t icat " + image + " " + entry.address +
              " | md5sum | cut -c1-32)\"\n";
  }
  const test::ToolRun digests = test::run_image_script(folder, script);
  EXPECT_EQ(digests.status, 0) << image << ": " << digests.err;
  for (const std::string& line : test::split_lines(digests.out)) {
    listing.digests[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  EXPECT_EQ(listing.digests.size(), listing.entries.size()) << image;
  return listing;
}

// The number in "N files the same in a snapshot" of a summary, or 0.
std::uint64_t same_in_snapshot(const std::string& summary) {
  const std::string marker = " files the same in a snapshot";
  const std::size_t at = summary.find(marker);
  if (at == std::string::npos) {
    return 0;
  }
  const std::size_t start = summary.rfind(' ', at - 1) + 1;
  return std::stoull(summary.substr(start, at - start));
}

// A scan's file records (error records apart) by path.
std::map<std::string, nlohmann::json> file_records(const test::ToolRun& run,
                                                   std::vector<nlohmann::json>* errors = nullptr) {
  std::map<std::string, nlohmann::json> records;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    if (record["verdict"] == "error" && errors != nullptr) {
      errors->push_back(record);
    } else if (record["verdict"] != "error") {
      records.emplace(record["path"].get<std::string>(), record);
    }
  }
  return records;
}

// Checks a store's view (`store`, its files at `prefix`) against the views
// walked before it: every record is of a file `fls` lists in the store,
// with the bytes `icat` gives and the store's layer; every file without a
// record has the bytes an earlier view gave for the same entry. Gives the
// files without a record.
std::size_t expect_store_holds(const std::map<std::string, nlohmann::json>& records,
                               const std::string& prefix, const std::string& name,
                               const std::string& created, const Listing& store,
                               const std::vector<const Listing*>& earlier) {
  SCOPED_TRACE(prefix);
  std::set<std::string> listed;
  std::size_t unrecorded = 0;
  for (const test::FlsEntry& entry : store.entries) {
    listed.insert(prefix + entry.path);
    const auto record = records.find(prefix + entry.path);
    if (record != records.end()) {
      EXPECT_EQ(record->second["file_md5"], store.digests.at(entry.address)) << entry.path;
      EXPECT_EQ(std::to_string(record->second["inode"].get<std::uint64_t>()),
                entry.address.substr(0, entry.address.find('-')))
          << entry.path;
      EXPECT_EQ(record->second["volume_kind"], "shadow copy store") << entry.path;
      EXPECT_EQ(record->second["volume"], name) << entry.path;
      EXPECT_EQ(record->second["volume_created"], created) << entry.path;
      continue;
    }
    ++unrecorded;
    bool given_before = false;
    for (const Listing* view : earlier) {
      const auto digest = view->digests.find(entry.address);
      given_before = given_before || (digest != view->digests.end() &&
                                      digest->second == store.digests.at(entry.address));
    }
    EXPECT_TRUE(given_before) << entry.path << " (" << entry.address
                              << ") has no record, yet no earlier view gave its bytes";
  }
  for (const auto& [path, record] : records) {
    if (path.starts_with(prefix)) {
      EXPECT_TRUE(listed.contains(path)) << path << " is no file of the store";
    }
  }
  return unrecorded;
}

class ScanSnapshots : public ::testing::Test {
 protected:
  // The fixture, as qcow2 and as a raw volume with a carrier over the
  // bytes of the first store's `syslog` (where the live volume has them
  // free), and each store of the raw volume as a raw volume of its own.
  static void SetUpTestSuite() {
    if (test::detector_is_windows_build() || !std::filesystem::exists(vss_fixture())) {
      return;
    }
    dir_ = new test::ScratchDir;
    dir_->write("store-as-raw.sh", STORE_AS_RAW);
    dir_->write("damage-first-store.sh", DAMAGE_FIRST_STORE);
    const test::ToolRun made = test::run_image_script(
        dir_->path, "$t xz -dc '" + vss_fixture().string() + R"(' > vsstest.qcow2
          $t qemu-img convert -O raw vsstest.qcow2 vss.raw
          $t bash store-as-raw.sh vss.raw 0 store1.raw
          $t fsstat vss.raw | sed -n 's/^Cluster Size: //p'
          $t fls -p store1.raw | grep -P '\tsyslog$' | sed 's/^r\/r \([0-9]*\)-.*/\1/'
          $t vshadowinfo vss.raw)");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> lines = test::split_lines(made.out);
    ASSERT_GE(lines.size(), 3u) << made.out;
    const std::uint64_t cluster = std::stoull(lines[0]);
    syslog_inode_ = lines[1];
    vshadowinfo_ = made.out;
    const test::ToolRun stat =
        test::run_image_script(dir_->path, "$t istat store1.raw " + syslog_inode_);
    ASSERT_EQ(stat.status, 0) << stat.err;
    // The cluster after the line naming the unnamed $DATA attribute.
    const std::size_t data = stat.out.find("Type: $DATA");
    ASSERT_NE(data, std::string::npos) << stat.out;
    const std::string after_data = stat.out.substr(data);
    const std::uint64_t first = std::stoull(after_data.substr(after_data.find('\n') + 1));
    dir_->write("carrier.bmp", test::make_carrier({.width = 64, .height = 4}, "kept in vss1"));
    const test::ToolRun written = test::run_image_script(
        dir_->path, "$t dd if=carrier.bmp of=vss.raw bs=" + std::to_string(cluster) +
                        " seek=" + std::to_string(first) + R"( conv=notrunc status=none
          $t bash store-as-raw.sh vss.raw 0 store1.raw
          $t bash store-as-raw.sh vss.raw 1 store2.raw
          $t icat store1.raw )" +
                        syslog_inode_ + " > syslog.vss1\n");
    ASSERT_EQ(written.status, 0) << written.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    SKIP_IMAGES_ON_A_WINDOWS_BUILD();
    if (!std::filesystem::exists(vss_fixture())) {
      GTEST_SKIP() << "no " << vss_fixture().string() << ": the shared test images are not there";
    }
    ASSERT_NE(dir_, nullptr);
    ASSERT_FALSE(syslog_inode_.empty()) << "the first store lists no syslog";
  }

  static test::ScratchDir* dir_;
  static std::string syslog_inode_;
  static std::string vshadowinfo_;
};
test::ScratchDir* ScanSnapshots::dir_ = nullptr;
std::string ScanSnapshots::syslog_inode_;
std::string ScanSnapshots::vshadowinfo_;

// Every file of each store has a record, or is counted as the same as an
// earlier view's; the file only the first store holds has the store's bytes,
// and its carrier the detector's findings.
TEST_F(ScanSnapshots, EachStoreGivesTheFilesItChangedAndCountsTheRest) {
  const test::ToolRun run = test::scan_jsonl_in(
      dir_->path, {"--all", "--no-containers", "--hash-all", "--summary", "--image", "vss.raw"});
  ASSERT_EQ(run.status, 1) << run.err;  // the carrier
  const std::map<std::string, nlohmann::json> records = file_records(run);
  const Listing live = listing_of(dir_->path, "vss.raw");
  const Listing first = listing_of(dir_->path, "store1.raw");
  const Listing second = listing_of(dir_->path, "store2.raw");
  const std::vector<std::string> created = creation_times(vshadowinfo_);
  ASSERT_EQ(created.size(), 2u) << vshadowinfo_;

  // The file the live volume no longer has.
  for (const test::FlsEntry& entry : live.entries) {
    EXPECT_NE(entry.path, "syslog");
  }
  const auto syslog = records.find("vss.raw/vss1/syslog");
  ASSERT_NE(syslog, records.end()) << run.out;
  EXPECT_EQ(std::to_string(syslog->second["inode"].get<std::uint64_t>()), syslog_inode_);
  EXPECT_EQ(syslog->second["verdict"], "hidden");
  test::expect_detector_agrees(syslog->second, dir_->path_of("syslog.vss1"));

  const std::size_t unrecorded =
      expect_store_holds(records, "vss.raw/vss1/", "vss1", created[0], first, {&live}) +
      expect_store_holds(records, "vss.raw/vss2/", "vss2", created[1], second, {&live, &first});
  EXPECT_GT(unrecorded, 0u);
  EXPECT_EQ(same_in_snapshot(run.err), unrecorded) << run.err;
  // The live volume's files, each once.
  std::size_t live_records = 0;
  for (const auto& [path, record] : records) {
    live_records += path.find("/vss") == std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(live_records, live.entries.size());
}

// The summary lists each store, in libvshadow's order, with the creation
// time vshadowinfo gives it.
TEST_F(ScanSnapshots, TheSummaryListsTheStoresWithTheirCreationTimes) {
  const test::ToolRun run = test::scan_jsonl_in(dir_->path, {"--summary", "--image", "vss.raw"});
  ASSERT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> created = creation_times(vshadowinfo_);
  ASSERT_EQ(std::to_string(created.size()), text_after(vshadowinfo_, "Number of stores:\t"));
  for (std::size_t i = 0; i < created.size(); ++i) {
    const std::string name = "vss" + std::to_string(i + 1);
    EXPECT_NE(run.err.find("layer vss.raw/" + name + ": shadow copy store, created " + created[i] +
                           ": walked\n"),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(test::count_of(run.err, ": shadow copy store"), created.size()) << run.err;
}

// --no-snapshots: the live volume alone, its records those of a walk with
// the stores; the qcow2 disk read directly.
TEST_F(ScanSnapshots, NoSnapshotsWalksTheLiveVolumeAlone) {
  const test::ToolRun with = test::scan_jsonl_in(
      dir_->path, {"--all", "--no-containers", "--summary", "--image", "vsstest.qcow2"});
  const test::ToolRun without = test::scan_jsonl_in(
      dir_->path,
      {"--all", "--no-containers", "--summary", "--no-snapshots", "--image", "vsstest.qcow2"});
  ASSERT_EQ(with.status, 0) << with.err;
  ASSERT_EQ(without.status, 0) << without.err;
  std::set<std::string> live;
  bool stores = false;
  for (const auto& [path, record] : file_records(with)) {
    stores = stores || path.starts_with("vsstest.qcow2/vss1/");
    if (!path.starts_with("vsstest.qcow2/vss")) {
      live.insert(path);
    }
  }
  EXPECT_TRUE(stores) << with.out;
  std::set<std::string> alone;
  for (const auto& [path, record] : file_records(without)) {
    alone.insert(path);
  }
  EXPECT_EQ(alone, live);
  EXPECT_EQ(without.err.find("shadow copy store"), std::string::npos) << without.err;
  EXPECT_EQ(without.err.find("same in a snapshot"), std::string::npos) << without.err;
}

// A store whose list of copies is damaged: an error record naming it and
// the layer said as not opened, with the library's reason; the other store
// is still walked, each of its files recorded or the same as the live
// volume's.
TEST_F(ScanSnapshots, AStoreThatCannotBeReadIsSaidAndTheOtherWalked) {
  const test::ToolRun damaged = test::run_image_script(dir_->path, R"(
    cp --sparse=always vss.raw damaged.raw
    $t bash damage-first-store.sh damaged.raw)");
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  const test::ToolRun run = test::scan_jsonl_in(
      dir_->path,
      {"--all", "--no-containers", "--hash-all", "--summary", "--image", "damaged.raw"});
  ASSERT_EQ(run.status, 2) << run.err;
  std::vector<nlohmann::json> errors;
  const std::map<std::string, nlohmann::json> records = file_records(run, &errors);
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_EQ(errors[0]["path"], "damaged.raw/vss1");
  EXPECT_TRUE(errors[0]["error"].get<std::string>().starts_with("shadow copy store: "))
      << errors[0].dump();
  const std::vector<std::string> created = creation_times(vshadowinfo_);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(run.err.find("layer damaged.raw/vss1: shadow copy store, created " + created[0] +
                         ": not opened: it cannot be read: libvshadow"),
            std::string::npos)
      << run.err;
  for (const auto& [path, record] : records) {
    EXPECT_FALSE(path.starts_with("damaged.raw/vss1/")) << path;
  }
  const test::ToolRun store = test::run_image_script(
      dir_->path, "$t bash store-as-raw.sh damaged.raw 1 damaged-store2.raw");
  ASSERT_EQ(store.status, 0) << store.err;
  const Listing live = listing_of(dir_->path, "damaged.raw");
  const Listing second = listing_of(dir_->path, "damaged-store2.raw");
  const std::size_t unrecorded =
      expect_store_holds(records, "damaged.raw/vss2/", "vss2", created[1], second, {&live});
  EXPECT_EQ(same_in_snapshot(run.err), unrecorded) << run.err;
}

}  // namespace
}  // namespace vauldry
