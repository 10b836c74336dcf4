// probe_report, is_msix_packaged and unknown names, through qxr-drive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/drive.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace qxr {
namespace {

namespace fs = std::filesystem;
using testing::call_line;
using testing::drive;
using testing::DriveOptions;
using testing::read_file;

// File name the probe_report command writes inside TMPDIR; tests build its expected path from it.
constexpr const char* kProbeFile = "qxr-recording-format-probe.json";

// Points TMPDIR at a test-owned folder, so the probe file lands there and tests can plant things
// at its path beforehand or inspect it afterwards.
DriveOptions with_tmpdir(const fs::path& dir) {
  DriveOptions o;
  o.env["TMPDIR"] = dir.string();
  return o;
}

TEST(CoreCommands, IsMsixPackagedIsFalse) {
  // Any arguments, unknown keys included, get the answer false, and each reply echoes its numeric
  // id.
  auto out = drive({call_line("is_msix_packaged", Json::object(), 1),
                    call_line("is_msix_packaged", Json{{"app", 1}, {"x", true}}, 2)});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.replies.size(), 2u);
  EXPECT_EQ(out.replies[0].line, (Json{{"id", 1}, {"ok", false}}));
  EXPECT_EQ(out.replies[1].line, (Json{{"id", 2}, {"ok", false}}));
}

TEST(CoreCommands, ProbeReportWritesAPrivateFileAndAnswersItsPath) {
  testing::TempDir tmp;
  const fs::path file = tmp / kProbeFile;
  // Three reports: JSON text, an empty string and non-ASCII bytes. All are written into the same
  // folder, so each write must fully replace the previous, longer content.
  for (std::string report : {std::string(R"({"mime":"video/webm;codecs=vp9","ok":true})"),
                             std::string(""), std::string("r\xC3\xA9sum\xC3\xA9")}) {
    // The extra keys app and state are sent and must not change the answer.
    auto out = drive(
        {call_line("probe_report", Json{{"report", report}, {"app", "ignored"}, {"state", 1}})},
        with_tmpdir(tmp.path()));
    ASSERT_EQ(out.replies.size(), 1u) << out.out << out.err;
    EXPECT_EQ(out.replies[0].line, (Json{{"ok", file.string()}}));
    // Besides the path answer, the report itself is echoed to stdout after the marker and followed
    // by a newline.
    EXPECT_NE(out.out.find("PROBE_RESULT_JSON: " + report + "\n"), std::string::npos) << out.out;
    EXPECT_EQ(read_file(file), report);  // the whole content replaced, a shorter one too
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(CoreCommands, ProbeReportArgumentErrors) {
  testing::TempDir tmp;
  const fs::path bytes = tmp / "body.bin";
  std::ofstream(bytes) << "raw";
  // Ids name the fault. The last line is built by hand with bytesFile in place of args, so the
  // command receives a bytes payload instead of a JSON value.
  auto out = drive({call_line("probe_report", Json::object(), "missing"),
                    call_line("probe_report", Json{{"report", nullptr}}, "null"),
                    call_line("probe_report", Json{{"report", 42}}, "number"),
                    json::compact(Json{
                        {"cmd", "probe_report"}, {"bytesFile", bytes.string()}, {"id", "bytes"}})},
                   with_tmpdir(tmp.path()));
  ASSERT_EQ(out.replies.size(), 4u) << out.out << out.err;
  const std::string p = "invalid args `report` for command `probe_report`: ";
  EXPECT_EQ(out.reply("missing")->err(), p + "command probe_report missing required key report");
  EXPECT_EQ(out.reply("null")->err(), p + "invalid type: null, expected a string");
  EXPECT_EQ(out.reply("number")->err(), p + "invalid type: integer `42`, expected a string");
  EXPECT_EQ(out.reply("bytes")->err(), p + "command probe_report expected a value for key report "
                                           "but the IPC call used a bytes payload");
  // An argument error must stop the command before it prints or writes anything.
  EXPECT_EQ(out.out.find("PROBE_RESULT_JSON"), std::string::npos);  // nothing ran
  EXPECT_FALSE(fs::exists(tmp / kProbeFile));
}

// Bodies at the edges of what the driver reads: nesting past the reader's
// limit, nesting just inside it, files large, empty and missing.
TEST(CoreCommands, DriverTakesBodiesOfEveryShape) {
  testing::TempDir tmp;
  // nested(n) gives n opening brackets followed by n closing ones; for example nested(2) is
  // "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 8 << 20 bytes is 8 MiB of 'x'.
  testing::write_file(tmp / "large.bin", std::string(8 << 20, 'x'));
  testing::write_file(tmp / "empty.bin", "");
  auto bytes_line = [&](const char* file, const char* id) {
    return json::compact(
        Json{{"cmd", "probe_report"}, {"bytesFile", (tmp / file).string()}, {"id", id}});
  };
  // Expected outcomes: "too deep" is refused by the driver as not a call, and "deepest" at 127
  // array levels is accepted and answers false. large and empty are read but rejected by the
  // command as bytes, while missing fails in the driver itself.
  const std::vector<std::string> lines = {
      R"({"cmd":"is_msix_packaged","id":"too deep","args":)" + nested(100000) + "}",
      // The call object itself is one level.
      R"({"cmd":"is_msix_packaged","id":"deepest","args":)" + nested(127) + "}",
      bytes_line("large.bin", "large"),
      bytes_line("empty.bin", "empty"),
      bytes_line("missing.bin", "missing"),
  };
  auto out = drive(lines, with_tmpdir(tmp.path()));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.replies.size(), lines.size()) << out.err;
  // Checked by position, because the driver's refusal carries no id to look it up by.
  EXPECT_EQ(out.replies[0].err().rfind("qxr-drive: not a call: ", 0), 0u);
  ASSERT_NE(out.reply("deepest"), nullptr);
  EXPECT_EQ(out.reply("deepest")->value(), false);
  const std::string bytes_err =
      "invalid args `report` for command `probe_report`: command probe_report expected a value "
      "for key report but the IPC call used a bytes payload";
  for (const char* id : {"large", "empty"}) {
    ASSERT_NE(out.reply(id), nullptr) << id;
    EXPECT_EQ(out.reply(id)->err(), bytes_err) << id;
  }
  // The driver's own refusals carry no id.
  EXPECT_EQ(
      std::count_if(out.replies.begin(), out.replies.end(),
                    [](const auto& r) { return r.err() == "qxr-drive: cannot read bytesFile"; }),
      1);
}

TEST(CoreCommands, ProbeReportFailures) {
  // Cases with needs_root are skipped without root, because an ordinary user cannot chown a file
  // to another owner.
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> plant;
    std::string reason;  // the system error text
    bool needs_root = false;
  };
  // Each case plants something at the probe path before the call. The write must then fail with
  // that system error text and leave whatever was planted untouched.
  const std::vector<Case> cases = {
      {"a folder of that name", [](auto& dir) { fs::create_directory(dir / kProbeFile); },
       "Is a directory (os error 21)"},
      {"a symbolic link planted at the path",
       [](auto& dir) {
         std::ofstream(dir / "target") << "keep";
         // The link points at a real file whose content must still be "keep" afterwards, which
         // shows the write did not go through the link.
         fs::create_symlink(dir / "target", dir / kProbeFile);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a dangling link planted at the path",
       [](auto& dir) { fs::create_symlink(dir / "created-by-nobody", dir / kProbeFile); },
       "Too many levels of symbolic links (os error 40)"},
      {"a named pipe at the path", [](auto& dir) { ::mkfifo((dir / kProbeFile).c_str(), 0600); },
       "No such device or address (os error 6)"},
      {"a file of another user",
       [](auto& dir) {
         std::ofstream(dir / kProbeFile) << "keep";
         // ASSERT inside the lambda returns only from the lambda; a failed chown is still
         // recorded, but the test goes on.
         ASSERT_EQ(::chown((dir / kProbeFile).c_str(), kNobody, kNobody), 0);
       },
       "Operation not permitted (os error 1)", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    testing::TempDir tmp;
    c.plant(tmp.path());
    DriveOptions o = with_tmpdir(tmp.path());
    // A blocking open of a named pipe with no reader would wait forever; the timeout and the
    // timed_out check turn such a hang into a failure.
    o.timeout = std::chrono::seconds(10);
    auto out = drive({call_line("probe_report", Json{{"report", "new"}})}, o);
    ASSERT_FALSE(out.timed_out) << c.name;
    ASSERT_EQ(out.replies.size(), 1u) << c.name << out.err;
    EXPECT_EQ(out.replies[0].err(),
              "failed to write probe report to " + (tmp / kProbeFile).string() + ": " + c.reason)
        << c.name;
    // The report was printed before the write failed.
    EXPECT_NE(out.out.find("PROBE_RESULT_JSON: new\n"), std::string::npos) << c.name;
    // Only the symbolic link case creates target, and its content must be unchanged.
    if (fs::exists(tmp / "target")) {
      EXPECT_EQ(read_file(tmp / "target"), "keep") << c.name;
    }
    // symlink_status does not follow links, so this runs only when a plain file sits at the path,
    // as in the other-user case, whose content must survive.
    if (fs::is_regular_file(fs::symlink_status(tmp / kProbeFile))) {
      EXPECT_EQ(read_file(tmp / kProbeFile), "keep") << c.name;
    }
    // Neither link case may bring the dangling link's target into existence.
    EXPECT_FALSE(fs::exists(tmp / "created-by-nobody")) << c.name;
  }
  // A temporary folder that does not exist.
  testing::TempDir tmp;
  // TMPDIR names a folder that is never created, so opening the probe file fails with no such file
  // or directory.
  auto out = drive({call_line("probe_report", Json{{"report", "x"}})}, with_tmpdir(tmp / "gone"));
  ASSERT_EQ(out.replies.size(), 1u);
  EXPECT_EQ(out.replies[0].err(), "failed to write probe report to " +
                                      (tmp / "gone" / kProbeFile).string() +
                                      ": No such file or directory (os error 2)");
}

TEST(CoreCommands, NamesAreComparedExactly) {
  // Each name differs from a real command only by case, surrounding spaces, a trailing control
  // character or hyphens, or is empty; all must be refused.
  const std::vector<std::string> names = {
      "Probe_report",   "PROBE_REPORT",       "probe_report ",    " probe_report",
      "probe_report\n", "is_msix_packaged\t", "is-msix-packaged", ""};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < names.size(); ++i)
    lines.push_back(call_line(names[i], Json{{"report", "x"}}, static_cast<int>(i)));
  testing::TempDir tmp;
  auto out = drive(lines, with_tmpdir(tmp.path()));
  ASSERT_EQ(out.replies.size(), names.size()) << out.out << out.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto* r = out.reply(static_cast<int>(i));
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->err(), "Command " + names[i] + " not found");
  }
  // No refused name may run the probe command.
  EXPECT_FALSE(fs::exists(tmp / kProbeFile));
}

TEST(CoreCommands, DriverAnswersLineByLineAndCanBeKilled) {
  testing::DriveProcess child;
  // The child stays alive between calls: each reply must arrive before the next line is sent.
  ASSERT_TRUE(child.send(call_line("is_msix_packaged", Json::object(), "a")));
  ASSERT_TRUE(child.wait_replies(1));
  ASSERT_TRUE(child.send(call_line("is_msix_packaged", Json::object(), "b")));
  ASSERT_TRUE(child.wait_replies(2));
  child.kill(SIGKILL);
  // After SIGKILL the replies already produced are still collected, and the exit is reported as
  // the signal.
  auto out = child.wait();
  EXPECT_EQ(out.signal, SIGKILL);
  ASSERT_EQ(out.replies.size(), 2u);
  EXPECT_EQ(out.replies[1].id, "b");
}

}  // namespace
}  // namespace qxr
