// Hash sets: the forms a set file takes, which set a digest is said to be
// in, the line a bad file is refused at, and the --hashset files.
#include "scan/evidence/hash_sets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry::scan {
namespace {

const std::string MD5 = "0123456789abcdef0123456789abcdef";
const std::string SHA1 = "00112233445566778899aabbccddeeff00112233";
const std::string SHA256 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string upper(std::string text) {
  for (char& c : text) {
    c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return text;
}

// The set a record with these digests is said to be in (empty: none).
std::string known(const KnownSets& sets, const std::string& md5, const std::string& sha1 = {},
                  const std::string& sha256 = {}) {
  return std::string(known_set_of(sets, {.md5 = md5, .sha1 = sha1, .sha256 = sha256}));
}

// Every form a line of digests may take, in one file: capitals, md5sum's
// and sha256sum's "HASH  name" and "HASH *name", an escaped name, CR LF
// ends, a byte-order mark, blank and comment lines, no end to the last line.
TEST(KnownSets, ListsTakeEveryDigestFormAndLookUpEachKind) {
  const test::ScratchDir dir;
  const std::string path =
      dir.write("list.txt", "\xEF\xBB\xBF# made by hand\r\n\r\n  \t\n" + upper(MD5) +
                                "  a file.bmp\r\n\\" + SHA1 + "  a\\\\b\n" + SHA256 + " *c.bmp");
  KnownSets sets;
  ASSERT_EQ(load_known_sets({path}, sets), "");
  EXPECT_EQ(sets.names, std::vector<std::string>{"list.txt"});
  EXPECT_EQ(sets.md5.size() + sets.sha1.size() + sets.sha256.size(), 3u);
  EXPECT_EQ(known(sets, MD5), "list.txt");
  EXPECT_EQ(known(sets, "", SHA1), "list.txt");
  EXPECT_EQ(known(sets, "", "", SHA256), "list.txt");
  // One bit off in each kind: not known.
  EXPECT_EQ(known(sets, "1" + MD5.substr(1), "1" + SHA1.substr(1), "e" + SHA256.substr(1)), "");
  EXPECT_EQ(known(sets, ""), "");
}

// NSRL's CSV: the SHA-1 and MD5 cells wherever its header puts them, a
// name holding a comma or quotes in its quoted cell.
// An NSRL row makes a file known by its SHA-1 alone: a file whose MD5 is a
// row's but whose SHA-1 is not that row's file (MD5 collisions are made to
// order) is no known file.
TEST(KnownSets, NsrlFilesGiveTheirShaOneColumn) {
  const test::ScratchDir dir;
  const std::string standard = dir.write(
      "NSRLFile.txt",
      "\"SHA-1\",\"MD5\",\"CRC32\",\"FileName\",\"FileSize\",\"ProductCode\",\"OpSystemCode\","
      "\"SpecialCode\"\r\n\"" +
          upper(SHA1) + "\",\"" + upper(MD5) +
          "\",\"AABBCCDD\",\"say \"\"hi\"\", then go.bmp\",4109,1790,\"358\",\"\"\r\n");
  const std::string reordered =
      dir.write("other.csv", "\"SHA-1\",\"FileName\",\"MD5\"\n\"" + SHA1 + "\",\"x, y\",\"" +
                                 SHA256.substr(0, 32) + "\"\n");
  KnownSets sets;
  ASSERT_EQ(load_known_sets({standard, reordered}, sets), "");
  EXPECT_EQ(known(sets, MD5), "");
  EXPECT_EQ(known(sets, SHA256.substr(0, 32)), "");
  EXPECT_EQ(known(sets, "", SHA1), "NSRLFile.txt");  // both hold it: the first given
  EXPECT_EQ(known(sets, MD5, SHA1), "NSRLFile.txt");
  EXPECT_EQ(sets.sha1.size(), 1u);  // kept once
  EXPECT_TRUE(sets.md5.empty());
}

// A digest several sets hold is said to be in the first given, by
// whichever of its digests matches; each digest is kept once.
TEST(KnownSets, TheFirstSetGivenThatHoldsADigestNamesIt) {
  const test::ScratchDir dir;
  const std::string a = dir.write("a.md5", MD5 + "\n" + MD5 + "\n");
  const std::string b = dir.write("b.sha1", SHA1 + "\n");
  std::filesystem::create_directory(dir.path / "sub");
  const std::string c = dir.write("sub/c.sha256", SHA256 + "\n" + upper(MD5) + "\n");
  KnownSets sets;
  ASSERT_EQ(load_known_sets({b, c, a}, sets), "");
  EXPECT_EQ(sets.names, (std::vector<std::string>{"b.sha1", "c.sha256", "a.md5"}));
  EXPECT_EQ(sets.md5.size(), 1u);
  EXPECT_EQ(known(sets, MD5), "c.sha256");      // c comes before a
  EXPECT_EQ(known(sets, MD5, SHA1), "b.sha1");  // b before both
  EXPECT_EQ(known(sets, "", "", SHA256), "c.sha256");
  EXPECT_EQ(known(sets, upper(MD5)), "c.sha256");  // a record's hex, any case
  // Two sets of one file name are told apart by their paths as given.
  const std::string other = dir.write("sub/a.md5", SHA1 + "\n");
  KnownSets same_names;
  ASSERT_EQ(load_known_sets({a, other, b}, same_names), "");
  EXPECT_EQ(same_names.names, (std::vector<std::string>{a, other, "b.sha1"}));
}

// The line a file is refused at, counted from 1 with blank and comment
// lines, CR LF ends and the header among them.
TEST(KnownSets, ALineThatIsNoDigestIsRefusedByItsNumber) {
  const test::ScratchDir dir;
  struct Case {
    std::string content;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"# a\r\n\r\n" + MD5 + "\r\n" + MD5 + "0\r\n", "4"},
      {MD5.substr(0, 31) + "g\n", "1"},
      {SHA1 + "\n" + SHA256.substr(0, 48) + "\n", "2"},  // a SHA-224's length
      {"name " + MD5 + "\n", "1"},
      {"\"SHA-1\",\"MD5\"\n\"" + SHA1 + "\",\"" + MD5 + "\"\n\"" + SHA1 + "\"\n", "3"},
      {"\"SHA-1\",\"CRC32\"\n", "1"},                                  // an NSRL header without MD5
      {"\"SHA-1\",\"MD5\"\n\"" + MD5 + "\",\"" + SHA1 + "\"\n", "2"},  // the cells swapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = dir.write("bad.txt", c.content);
    KnownSets sets;
    EXPECT_EQ(load_known_sets({path}, sets),
              "--known " + path + ":" + c.line + ": not an md5, sha1 or sha256 digest");
  }
  KnownSets sets;
  EXPECT_EQ(load_known_sets({dir.path_of("none.txt")}, sets),
            "--known " + dir.path_of("none.txt") + ": No such file or directory");
}

// The --hashset files: each digest once, sorted, lowercase; an existing
// file refused before the scan unless replaced; nothing else left behind.
TEST(KnownSets, HashsetFilesHoldEachDigestOnceSorted) {
  const test::ScratchDir dir;
  const std::string prefix = dir.path_of("found");
  ASSERT_EQ(refuse_hashset_paths(prefix, false), "");
  const FileHashes low{.md5 = MD5, .sha1 = SHA1, .sha256 = SHA256};
  const FileHashes high{.md5 = "f" + MD5.substr(1), .sha1 = SHA1, .sha256 = "0" + SHA256.substr(1)};
  HashsetDigests digests;
  for (const FileHashes& hashes : {high, low, high}) {
    const std::optional<FindingDigests> finding = finding_digests(hashes);
    ASSERT_TRUE(finding.has_value());
    add_digests(digests, *finding);
  }
  EXPECT_FALSE(finding_digests({.md5 = MD5, .sha1 = SHA1, .sha256 = ""}).has_value());
  ASSERT_EQ(write_hashset(prefix, false, digests), "");
  EXPECT_EQ(test::read_file(prefix + ".md5.txt"), MD5 + "\nf" + MD5.substr(1) + "\n");
  EXPECT_EQ(test::read_file(prefix + ".sha256.txt"), "0" + SHA256.substr(1) + "\n" + SHA256 + "\n");

  EXPECT_EQ(refuse_hashset_paths(prefix, false),
            "--hashset " + prefix + ".md5.txt exists (--force replaces it)");
  EXPECT_EQ(refuse_hashset_paths(prefix, true), "");
  EXPECT_EQ(write_hashset(prefix, false, {}), "cannot write --hashset file " + prefix +
                                                  ".md5.txt: it exists now (--force replaces it)");
  ASSERT_EQ(write_hashset(prefix, true, {}), "");
  EXPECT_EQ(test::read_file(prefix + ".md5.txt"), "");
  std::filesystem::create_directory(dir.path / "taken.md5.txt");
  EXPECT_EQ(refuse_hashset_paths(dir.path_of("taken"), true),
            "--hashset " + dir.path_of("taken") + ".md5.txt exists and is not a regular file");
  EXPECT_TRUE(refuse_hashset_paths(dir.path_of("nowhere/found"), false)
                  .starts_with("--hashset " + dir.path_of("nowhere/found.md5.txt") +
                               ": cannot write in " + dir.path_of("nowhere") + ": "));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    ++files;
  }
  EXPECT_EQ(files, 3u);  // the two lists and the folder: no temporary file left
}

}  // namespace
}  // namespace vauldry::scan
