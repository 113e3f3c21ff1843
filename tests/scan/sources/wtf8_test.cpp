// Names between UTF-16 and bytes, lone surrogates included.
#include "scan/sources/wtf8.h"

#include <gtest/gtest.h>

#include "scan/records/output_format.h"

namespace vauldry::scan {
namespace {

TEST(Wtf8, EveryUtf16NameComesBackUnchanged) {
  const std::u16string names[] = {
      u"plain.bmp",
      u"\u043a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430.jpg",  // Cyrillic
      u"\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",            // Greek
      u"\u6f22\u5b57 \U0001F600.BMP",                                 // CJK, emoji
      u"lone \xD800 high",
      u"lone \xDC00 low",
      u"reversed \xDC00\xD800 pair",
  };
  // A low unit before a high one forms no pair, so each must come back on its own.
  for (const std::u16string& name : names) {
    EXPECT_EQ(utf16_of(wtf8_of(name)), name);
  }
  EXPECT_EQ(wtf8_of(u"\U0001F600"), "\xF0\x9F\x98\x80");  // a pair: one four-byte character
  EXPECT_EQ(wtf8_of(u"a\xD800"), "a\xED\xA0\x80");        // a lone one: three bytes
}

TEST(Wtf8, ALoneSurrogateIsReplacedInPathAndKeptInBase64) {
  const std::string name = wtf8_of(u"x\xD83Dy.bmp");
  bool replaced = false;
  // U+D83D is encoded as ED A0 BD, and each of the three bytes becomes its own U+FFFD (EF BF BD).
  EXPECT_EQ(valid_utf8(name, replaced), "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy.bmp");
  EXPECT_TRUE(replaced);
  EXPECT_EQ(base64(name), "eO2gvXkuYm1w");
}

TEST(Wtf8, BytesThatStartNoSequenceBecomeReplacementCharacters) {
  // The literal is split because a hex escape would take the b as another digit.
  EXPECT_EQ(utf16_of("a\xFF"
                     "b"),
            u"a\uFFFDb");
  // A three-byte sequence cut after two bytes gives one U+FFFD for each byte, not one for the
  // whole.
  EXPECT_EQ(utf16_of("\xE2\x82"), u"\uFFFD\uFFFD");
}

}  // namespace
}  // namespace vauldry::scan
