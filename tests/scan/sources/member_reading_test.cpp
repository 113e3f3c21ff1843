// Members' names as records show them, and a member read forward offered
// at positions.
#include "scan/sources/member_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace vauldry::scan {
namespace {

// Each case: the names of one container's members in order, and how each
// is shown.
struct NamesCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> members;
};

TEST(MemberShownName, EveryPathReadsAsOneChain) {
  const NamesCase cases[] = {
      {"folders kept", {{"DCIM/a.bmp", "DCIM/a.bmp"}, {"DCIM/b.bmp", "DCIM/b.bmp"}}},
      {"absolute", {{"/etc/passwd", "%2Fetc/passwd"}}},
      {"climbing out", {{"../../x.bmp", "%2E%2E/%2E%2E/x.bmp"}, {"a/./b", "a/%2E/b"}}},
      {"empty names", {{"a//b", "a%2F%2Fb"}, {"dir/", "dir%2F"}}},
      {"percent kept", {{"100%.bmp", "100%.bmp"}}},
      {"shown forms escaped", {{"a%2Fb", "a%252Fb"}, {"x%00", "x%2500"}, {"%2e", "%252e"}}},
      {"a name taken twice", {{"a.bmp", "a.bmp"}, {"a.bmp", "a.bmp%002"}, {"a.bmp", "a.bmp%003"}}},
      {"a file, then a name in it",
       {{"inner.zip", "inner.zip"}, {"inner.zip/x.bmp", "inner.zip%2Fx.bmp"}}},
      {"a folder, then a file of its name", {{"d/x.bmp", "d/x.bmp"}, {"d", "d%002"}}},
  };
  for (const NamesCase& names_case : cases) {
    SCOPED_TRACE(names_case.what);
    MemberNames names;
    std::uint64_t place = 0;
    for (const auto& [stored, shown] : names_case.members) {
      EXPECT_EQ(member_shown_name(names, stored, ++place), shown) << stored;
    }
  }
}

// A path of names (a compound file's storages): a slash inside a name is
// the name's own.
TEST(MemberShownName, APathOfNamesKeepsEachNamesOwnSlash) {
  MemberNames names;
  const std::vector<std::string> folder = {"a", "b.bmp"};
  const std::vector<std::string> flat = {"a/b.bmp"};
  const std::vector<std::string> odd = {"..", "", "x%00"};
  EXPECT_EQ(member_shown_path(names, folder, 1), "a/b.bmp");
  EXPECT_EQ(member_shown_path(names, flat, 2), "a%2Fb.bmp");
  EXPECT_EQ(member_shown_path(names, odd, 3), "%2E%2E/%00/x%2500");
}

// A member of `bytes` read forward in pieces of at most 7 bytes; counts
// the passes begun.
ForwardMember member_of(const std::string& bytes, int& passes) {
  const auto pass = [&bytes, &passes] {
    ++passes;
    return ForwardRead([&bytes, at = std::size_t{0}](std::span<std::uint8_t> into) mutable {
      const std::size_t count = std::min({into.size(), bytes.size() - at, std::size_t{7}});
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, into.begin());
      at += count;
      return static_cast<std::int64_t>(count);
    });
  };
  ForwardMember member{.read = pass(), .restart = pass};
  return member;
}

std::string read_at(ForwardMember& member, std::int64_t offset, std::size_t count) {
  std::string out(count, '\0');
  const std::int64_t got =
      read_member_at(member, offset, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  return out;
}

TEST(ForwardMember, ReadsAtPositionsBeginningAgainOnlyForAnEarlierOne) {
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
  int passes = 0;
  ForwardMember member = member_of(bytes, passes);
  ASSERT_TRUE(keep_member_head(member, 4));
  EXPECT_EQ(read_at(member, 0, 4), "0123");  // from the head: no new pass
  EXPECT_EQ(read_at(member, 10, 20), "abcdefghijklmnopqrst");
  EXPECT_EQ(read_at(member, 32, 10), "wxyz");  // short at the end
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(read_at(member, 2, 5), "23456");  // before where the pass stands
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(read_at(member, 40, 5), "");
}

TEST(ForwardMember, AnEarlierPositionWithoutANewPassFails) {
  const std::string bytes = "0123456789";
  int passes = 0;
  ForwardMember member = member_of(bytes, passes);
  member.restart = nullptr;
  EXPECT_EQ(read_at(member, 5, 2), "56");
  std::uint8_t byte = 0;
  EXPECT_EQ(read_member_at(member, 1, {&byte, 1}), -1);
  EXPECT_EQ(errno, ESPIPE);
}

TEST(ForwardMember, AHeadShorterThanAskedIsTheWholeMember) {
  const std::string bytes = "tiny";
  int passes = 0;
  ForwardMember member = member_of(bytes, passes);
  ASSERT_TRUE(keep_member_head(member, 512));
  EXPECT_TRUE(member.head_is_all);
  EXPECT_EQ(read_at(member, 0, 512), "tiny");
  EXPECT_EQ(read_at(member, 2, 512), "ny");
  EXPECT_EQ(passes, 1);
}

}  // namespace
}  // namespace vauldry::scan
