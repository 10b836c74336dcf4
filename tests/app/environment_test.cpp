/*
 * Tests the start-up environment code. parse_dotenv turns .env text into ordered pairs and stops
 * at the first line it cannot parse. find_dotenv climbs from a working folder to the nearest .env
 * and refuses links and files that others could change. load_dotenv fills in only variables that
 * are unset. apply_hardware_encode_switch reads QXR_DISABLE_HW_VIDEO_ENCODE and edits the WebView2
 * arguments and the GStreamer ranks. Each test runs a table of cases labelled by name, and
 * ScopedEnv sets or unsets the variables a case needs, with std::nullopt meaning unset.
 */
#include "app/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace qxr {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lookup handed to parse_dotenv instead of the process environment: only FROM_ENV resolves, so
// $MISSING and ${MISSING} show that an unknown name expands to nothing.
std::optional<std::string> fake_env(const std::string& name) {
  if (name == "FROM_ENV") return std::string("env-value");
  return std::nullopt;
}

TEST(Dotenv, ParsesLinesInOrderUntilOneDoesNotParse) {
  struct Case {
    std::string name;
    std::string text;
    Pairs expected;
  };
  // Expected pairs keep every line before the first failing one and none after, so "A=1\nNOT A
  // LINE\nB=2" yields only A. Substitution reads fake_env and earlier lines: ${A} resolves only
  // because line A came first.
  const std::vector<Case> cases = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"blanks, comments, CRLF and export",
       "\n  # a comment\r\nexport  A = 1 \r\n\tB=2 # trailing comment\n",
       {{"A", "1"}, {"B", "2"}}},
      {"empty value", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"single quotes are literal", "A='x $FROM_ENV \\n # y'", {{"A", "x $FROM_ENV \\n # y"}}},
      {"double quotes with escapes",
       R"(A="line\nnext \"q\" \$x \\")",
       {{"A", "line\nnext \"q\" $x \\"}}},
      {"a hash without a blank before it stays", "A=x#y", {{"A", "x#y"}}},
      {"substitution: environment, then earlier lines",
       "A=a\nB=${A}-$FROM_ENV-$MISSING-\n",
       {{"A", "a"}, {"B", "a-env-value--"}}},
      {"a quote inside an unquoted value ends it", "A=a\nB=x\"y\"\n", {{"A", "a"}}},
      {"substitution in double quotes",
       "A=a\nB=\"${A}/$FROM_ENV/${MISSING}\"",
       {{"A", "a"}, {"B", "a/env-value/"}}},
      {"a lone dollar stays", "A=cost $ 5", {{"A", "cost $ 5"}}},
      {"key characters", "_A.b9=1\n", {{"_A.b9", "1"}}},
      {"a line without = ends the loading", "A=1\nNOT A LINE\nB=2\n", {{"A", "1"}}},
      {"a key that starts with a digit ends it", "A=1\n9X=2\n", {{"A", "1"}}},
      {"an unclosed quote ends it", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
      {"text after a closing quote ends it", "A='x' y\nB=1", {}},
      {"an unknown escape ends it", "A=\"\\q\"\nB=1", {}},
      {"an unclosed brace ends it", "A=${B\nC=1", {}},
      {"no final line break", "A=1", {{"A", "1"}}},
      {"a line that is not UTF-8 ends it", "A=\xC3\xA9\nB=\xFF\nC=1", {{"A", "\xC3\xA9"}}},
      {"even inside a comment", "A=1\n# \xFF\nB=2", {{"A", "1"}}},
  };
  // Comparing whole vectors checks order and count as well as values.
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text, fake_env), c.expected) << c.name;
}

// chmod runs after the stream temporary is closed, so the mode is exactly `mode` whatever the
// umask is; the default 0644 is writable by the owner only, the one case find_dotenv accepts.
void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

TEST(Dotenv, SearchStopsAtTheNearestFileAndTrustsOnlyOwnUnsharedOnes) {
  // Only root can chown a file to another user, so the cases marked needs_root are skipped
  // otherwise.
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const fs::path& top, const fs::path& work)> plant;
    // Names which planted path find_dotenv must return.
    std::string found;  // "work", "top" or "" for none
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"in the working folder",
       [](auto& top, auto& work) {
         write(work / ".env", "A=1");
         write(top / ".env", "A=2");
       },
       "work"},
      {"in the nearest ancestor", [](auto& top, auto&) { write(top / ".env", "A=2"); }, "top"},
      {"a folder named .env is passed over",
       [](auto& top, auto& work) {
         fs::create_directories(work / ".env");
         write(top / ".env", "A=2");
       },
       "top"},
      {"writable by others: ignored, and the search ends",
       [](auto& top, auto& work) {
         // top/.env is valid, yet the expected result is none: a refused file ends the climb
         // rather than being skipped.
         write(work / ".env", "A=1", 0646);
         write(top / ".env", "A=2");
       },
       ""},
      {"writable by the group", [](auto&, auto& work) { write(work / ".env", "A=1", 0664); }, ""},
      {"its folder writable by others",
       [](auto&, auto& work) {
         // The file itself is fine; only its folder is opened to everyone (0777) below.
         write(work / ".env", "A=1");
         ::chmod(work.c_str(), 0777);
       },
       ""},
      {"a symbolic link: ignored, and the search ends",
       [](auto& top, auto& work) {
         write(top / "real.env", "A=1");
         // A link is refused even when it points at a valid file, and the climb stops there.
         fs::create_symlink(top / "real.env", work / ".env");
         write(top / ".env", "A=2");
       },
       ""},
      {"a dangling link is no file",
       [](auto& top, auto& work) {
         // A link to nothing counts as no file, so the climb goes on and finds top/.env.
         fs::create_symlink(top / "missing", work / ".env");
         write(top / ".env", "A=2");
       },
       "top"},
      {"owned by another user",
       [](auto&, auto& work) {
         write(work / ".env", "A=1");
         // Handing the file to another user must work, or the case would pass for the wrong
         // reason.
         ASSERT_EQ(::chown((work / ".env").c_str(), kNobody, kNobody), 0);
       },
       "", true},
      {"its folder owned by another user",
       [](auto&, auto& work) {
         write(work / ".env", "A=1");
         ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
       },
       "", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    testing::TempDir tmp;
    const fs::path top = tmp / "top";
    // work sits two levels under top, so every "top" case also proves that the search crosses the
    // .env-less folder a.
    const fs::path work = top / "a" / "b";
    fs::create_directories(work);
    c.plant(top, work);
    auto found = find_dotenv(work);
    // Stays std::nullopt for an empty `found`.
    std::optional<fs::path> expected;
    if (c.found == "work") expected = work / ".env";
    if (c.found == "top") expected = top / ".env";
    EXPECT_EQ(found, expected) << c.name;
  }
}

// Loads the .env as start-up does, from `work` as the working folder.
void load_from(const fs::path& work) {
  // load_dotenv takes no path and searches from the current folder, so the test moves there and
  // back again.
  fs::path old = fs::current_path();
  fs::current_path(work);
  load_dotenv();
  fs::current_path(old);
}

TEST(Dotenv, LoadKeepsVariablesAlreadySet) {
  testing::TempDir tmp;
  // The file is in tmp and the load starts in tmp/sub, so this also checks the climb to a parent.
  write(tmp / ".env", "QXR_T_NEW=from-file\nQXR_T_SET=from-file\nQXR_T_EMPTY=from-file\n");
  fs::create_directories(tmp / "sub");
  ScopedEnv env({{"QXR_T_NEW", std::nullopt},
                 {"QXR_T_SET", std::optional<std::string>("kept")},
                 {"QXR_T_EMPTY", std::optional<std::string>("")}});
  load_from(tmp / "sub");
  EXPECT_STREQ(std::getenv("QXR_T_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("QXR_T_SET"), "kept");
  EXPECT_STREQ(std::getenv("QXR_T_EMPTY"), "");  // set, even if empty
}

TEST(Dotenv, LoadReplacesAValueThatIsNotText) {
  testing::TempDir tmp;
  write(tmp / ".env", "QXR_T_BAD=from-file\n");
  // These bytes are not valid UTF-8, so load_dotenv treats the variable as unset and overwrites
  // it.
  ScopedEnv env({{"QXR_T_BAD", std::optional<std::string>("\xFF\xFE")}});
  load_from(tmp.path());
  EXPECT_STREQ(std::getenv("QXR_T_BAD"), "from-file");
}

struct SwitchOutcome {
  std::optional<std::string> browser_args;
  std::string printed;
};

SwitchOutcome run_switch(std::optional<std::string> sw, std::optional<std::string> args) {
  // GST_PLUGIN_FEATURE_RANK is always cleared, so only the two parameters decide the outcome;
  // stdout is captured to check the notice.
  ScopedEnv env({{"QXR_DISABLE_HW_VIDEO_ENCODE", sw},
                 {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", args},
                 {"GST_PLUGIN_FEATURE_RANK", std::nullopt}});
  ::testing::internal::CaptureStdout();
  apply_hardware_encode_switch();
  SwitchOutcome out;
  out.printed = ::testing::internal::GetCapturedStdout();
  // browser_args stays std::nullopt when the call left the variable unset.
  if (const char* v = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")) out.browser_args = v;
  return out;
}

TEST(HardwareEncodeSwitch, ActsOnlyOnExactlyOne) {
  const std::string flag = "--disable-accelerated-video-encode";
  const std::string notice = "[video] hardware video encode DISABLED (software H.264)\n";
  using O = std::optional<std::string>;
  struct Case {
    O sw;
    O args;
    O expected;
    bool notice;
  };
  // Only the exact text "1" acts; "true", "01" and padded forms do nothing. Arguments that are
  // empty or only white space (even U+3000) become the flag alone. Other arguments gain one space
  // and the flag, so "--other " ends with two spaces. Any occurrence of the flag, even
  // "flag-more", means nothing is appended and nothing is printed. Arguments that are not valid
  // text count as empty.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {O(""), std::nullopt, std::nullopt, false},
      {O("0"), O("--x"), O("--x"), false},
      {O("true"), std::nullopt, std::nullopt, false},
      {O("01"), std::nullopt, std::nullopt, false},
      {O("1 "), std::nullopt, std::nullopt, false},
      {O(" 1"), std::nullopt, std::nullopt, false},
      {O("1"), std::nullopt, O(flag), true},
      {O("1"), O(""), O(flag), true},
      {O("1"), O("  \t"), O(flag), true},
      {O("1"), O("\xE3\x80\x80"), O(flag), true},  // Unicode white space only
      {O("1"), O("--other "), O("--other  " + flag), true},
      {O("1"), O(" --a --b"), O(" --a --b " + flag), true},
      {O("1"), O(flag), O(flag), false},
      {O("1"), O("--x " + flag + "-more"), O("--x " + flag + "-more"), false},
      {O("1"), O("\xFF--x"), O(flag), true},  // not text: counts as empty
  };
  for (const auto& c : cases) {
    auto out = run_switch(c.sw, c.args);
    std::string label = ::testing::PrintToString(c.sw) + " / " + ::testing::PrintToString(c.args);
    EXPECT_EQ(out.browser_args, c.expected) << label;
    EXPECT_EQ(out.printed, c.notice ? notice : "") << label;
  }
}

TEST(HardwareEncodeSwitch, RanksHardwareH264EncodersOutOfGStreamer) {
  struct Case {
    std::optional<std::string> sw;
    std::optional<std::string> old_ranks;
    std::optional<std::string> prefix;  // nullopt: untouched
  };
  // "0" leaves the ranks alone. With "1", an unset list gets the encoder entries, and an existing
  // "x264enc:MAX" stays in front, followed by a comma.
  const std::vector<Case> cases = {
      {std::optional<std::string>("0"), std::nullopt, std::nullopt},
      {std::optional<std::string>("1"), std::nullopt, std::optional<std::string>("")},
      {std::optional<std::string>("1"), std::optional<std::string>("x264enc:MAX"),
       std::optional<std::string>("x264enc:MAX,")},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"QXR_DISABLE_HW_VIDEO_ENCODE", c.sw},
                   {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt},
                   {"GST_PLUGIN_FEATURE_RANK", c.old_ranks}});
    ::testing::internal::CaptureStdout();
    apply_hardware_encode_switch();
    ::testing::internal::GetCapturedStdout();
    const char* ranks = std::getenv("GST_PLUGIN_FEATURE_RANK");
    if (!c.prefix) {
      // An untouched variable must stay unset or keep its old value.
      EXPECT_EQ(ranks ? std::optional<std::string>(ranks) : std::nullopt, c.old_ranks);
      continue;
    }
    ASSERT_NE(ranks, nullptr);
    std::string r = ranks;
    EXPECT_TRUE(r.starts_with(*c.prefix)) << r;
    // Each hardware H.264 encoder must be ranked NONE, which keeps GStreamer from picking it.
    for (const char* encoder : {"vaapih264enc:NONE", "vah264enc:NONE", "nvh264enc:NONE",
                                "v4l2h264enc:NONE", "qsvh264enc:NONE"})
      EXPECT_NE(r.find(encoder), std::string::npos) << encoder;
    // Applying it again adds nothing.
    ::testing::internal::CaptureStdout();
    apply_hardware_encode_switch();
    ::testing::internal::GetCapturedStdout();
    // A second call leaves the string byte for byte the same, so repeated calls never pile up
    // entries.
    EXPECT_EQ(std::getenv("GST_PLUGIN_FEATURE_RANK"), r);
  }
}

// The parent .env sets the switch to 1. A preset of "0" must win, because loading never overrides
// a set variable; with no preset, the file's 1 appends the flag.
TEST(HardwareEncodeSwitch, SetFromAParentDotenvUnlessTheEnvironmentSaysOtherwise) {
  testing::TempDir tmp;
  write(tmp / ".env", "QXR_DISABLE_HW_VIDEO_ENCODE=1\n");
  fs::create_directories(tmp / "deep" / "er");
  const std::string flag = "--disable-accelerated-video-encode";
  for (std::optional<std::string> preset :
       {std::optional<std::string>(), std::optional<std::string>("0")}) {
    ScopedEnv env({{"QXR_DISABLE_HW_VIDEO_ENCODE", preset},
                   {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt},
                   {"GST_PLUGIN_FEATURE_RANK", std::nullopt}});
    load_from(tmp / "deep" / "er");
    ::testing::internal::CaptureStdout();
    apply_hardware_encode_switch();
    std::string printed = ::testing::internal::GetCapturedStdout();
    const char* args = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    if (preset) {
      EXPECT_EQ(args, nullptr);
      EXPECT_EQ(printed, "");
    } else {
      ASSERT_NE(args, nullptr);
      EXPECT_EQ(args, flag);
      EXPECT_NE(printed, "");
    }
  }
}

}  // namespace
}  // namespace qxr
