#include "core/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qxr {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
      {"a\x80z", "a" + R + "z"},  // lone continuation byte
      {"\x80\x80", R + R},        // each stray byte on its own
      {"\xC0\xAF", R + R},        // overlong lead: never valid
      {"\xC1\xBF", R + R},
      {"\xC3", R},      // truncated at the end
      {"\xE2\x82", R},  // truncated 3-byte: one subpart
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x8E", R},  // truncated 4-byte: one subpart
      {"\xF0\x9F\x8Ez", R + "z"},
      {"\xE0\x80\x80", R + R + R},  // E0 needs A0..BF next
      {"\xE0\xA0", R},
      {"\xED\xA0\x80", R + R + R},               // a surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in)));
  }
}

TEST(Text, PathTextIsLossy) {
  EXPECT_EQ(text::path_text("/tmp/rec\xFF.mp4"), "/tmp/rec" + R + ".mp4");
  EXPECT_EQ(text::path_text("/home/u/R\xC3\xA9union"), "/home/u/R\xC3\xA9union");
}

TEST(Text, OsErrorText) {
  EXPECT_EQ(text::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(text::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(text::os_error_text(EPERM), "Operation not permitted (os error 1)");
}

TEST(Text, Trimming) {
  struct Case {
    std::string in;
    std::string unicode;
    std::string ascii;
  };
  const std::vector<Case> cases = {
      {"  a b \t\n", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},  // no-break and ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not blank
      {"\x0B"
       "x\x0B",
       "x",
       "\x0B"
       "x\x0B"},  // vertical tab: Unicode only
      {" \xE2\x80\xA8 ", "", "\xE2\x80\xA8"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_unicode(c.in), c.unicode) << testing::PrintToString(c.in);
    EXPECT_EQ(text::trim_ascii(c.in), c.ascii) << testing::PrintToString(c.in);
  }
}

TEST(Text, SplitLines) {
  using Lines = std::vector<std::string_view>;
  const struct {
    std::string_view in;
    Lines out;
  } cases[] = {
      {"", Lines{}},
      {"a", Lines{"a"}},
      {"a\nb", Lines{"a", "b"}},
      {"a\r\nb\r\n", Lines{"a", "b"}},
      {"a\n\nb\n", Lines{"a", "", "b"}},
      {"\n", Lines{""}},
      {"a\rb", Lines{"a\rb"}},  // a lone carriage return is not a line end
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::split_lines(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace qxr
