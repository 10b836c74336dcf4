// The updater against a local release document and packages signed with
// the minisign program: only a package whose signature verifies reaches the
// installer, and a refused one leaves nothing behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "fixtures/files.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"
#include "platform/installer.h"
#include "platform/known_folders.h"
#include "shell/plugins/plugin_runner.h"
#include "shell/plugins/updater.h"

namespace qxr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Shared through shared_ptr by the fixture and the installer it hands to the platform, so the
// fixture can still count and read the recorded packages after the installer has been replaced or
// reset.
struct Installs {
  std::mutex m;
  std::vector<std::string> packages;  // the bytes of each package handed over
};

// The installer stand-in: keeps what it was handed.
class RecordingInstaller final : public platform::PackageInstaller {
 public:
  // Takes a share of the fixture's log, so the recording outlives this object.
  explicit RecordingInstaller(std::shared_ptr<Installs> log) : log_(std::move(log)) {}
  // Reads the whole file when install is called, so the log holds the bytes as they are at
  // hand-over time, not as they were downloaded.
  Status install(const fs::path& package) override {
    std::lock_guard lock(log_->m);
    log_->packages.push_back(testing::read_file(package));
    return {};
  }

 private:
  std::shared_ptr<Installs> log_;
};

// The installer stand-in of a user's process that races the root installer:
// before reading what it was handed, it overwrites every file in the
// temporary folder and tries to write, truncate and grow the handed path.
class SwappingInstaller final : public platform::PackageInstaller {
 public:
  SwappingInstaller(std::shared_ptr<Installs> log, fs::path temp)
      : log_(std::move(log)), temp_(std::move(temp)) {}
  Status install(const fs::path& package) override {
    // Walks every regular file anywhere under the temporary folder, so the download, its folder
    // and any copy the updater keeps there are all overwritten before the handed path is read.
    for (const auto& e : fs::recursive_directory_iterator(temp_)) {
      if (!e.is_regular_file()) continue;
      // Adds owner write first, so a file the updater left without it can still be overwritten by
      // this same user.
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
      testing::write_file(e.path(), "evil bytes");
    }
    // Tries four writable open modes in turn; a mode whose open fails is skipped, and each one
    // that opens writes four bytes and then cuts the file to one byte, unless the write itself
    // fails.
    for (int flags : {O_WRONLY, O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND, O_RDWR}) {
      int fd = ::open(package.c_str(), flags);
      if (fd < 0) continue;
      if (::write(fd, "evil", 4) < 0 || ::ftruncate(fd, 1) < 0) {
      }
      ::close(fd);
    }
    // Records whatever reading the handed path yields after all the overwrites; the test then
    // expects this to still equal kPackage.
    std::lock_guard lock(log_->m);
    log_->packages.push_back(testing::read_file(package));
    return {};
  }

 private:
  std::shared_ptr<Installs> log_;
  fs::path temp_;
};

// Gives the updater no user folders and only a temporary folder inside the fixture's directory, so
// every file it writes lands where temp_is_empty() can check it.
class TempOnly final : public platform::KnownFolders {
 public:
  explicit TempOnly(fs::path temp) : temp_(std::move(temp)) {}
  std::optional<fs::path> downloads() override { return std::nullopt; }
  std::optional<fs::path> documents() override { return std::nullopt; }
  std::optional<fs::path> profile() override { return std::nullopt; }
  std::optional<fs::path> roaming_app_data() override { return std::nullopt; }
  fs::path temp() override { return temp_; }

 private:
  fs::path temp_;
};

// Encodes bytes in base64 with '=' padding, as the release document and the pubkey setting carry
// the minisign files; an empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes only full three-byte groups; the bound i + 2 < size keeps the loop from reading past the
  // end. Each group becomes a 24-bit number.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    // Emits four 6-bit indices from the high bits down, at shifts 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out.push_back(t[(n >> s) & 63]);
  }
  // One byte left: two characters and "==". With two left, the branch below gives three characters
  // and one "=". For example, 5 bytes give 4 characters, then 3 characters and one "=", 8 in all.
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {t[(n >> 18) & 63], t[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {t[(n >> 18) & 63], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

// Each test gets its own temporary directory, HTTPS server and plug-in runner. SetUp points the
// process-wide platform settings at them, and TearDown clears those settings again.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    platform::set_known_folders(std::make_unique<TempOnly>(dir_ / "tmp"));
    platform::set_package_installer(std::make_unique<RecordingInstaller>(installs_));
    // Every HTTP client the updater builds gets the test server's CA file as an extra CA, so it
    // can reach the local HTTPS server.
    shell::plugins::set_updater_client_hook(
        [ca = server_.ca_file()](http::ClientOptions& o) { o.extra_ca_file = ca; });
    shell::plugins::register_updater_plugin(runner_.table());
    // Makes two key pairs: "good" is the one the config names, and "other" signs the wrong-key
    // case.
    make_key("good");
    make_key("other");
    // The pubkey setting is base64 of the whole .pub file, the same way signatures are carried.
    runner_.context().config.plugins["updater"] =
        Json{{"endpoints", Json::array({server_.url("/latest.json")})},
             {"pubkey", base64(testing::read_file(dir_ / "good.pub"))},
             {"windows", Json{{"installMode", "passive"}}}};
    // Server threads read release_ under m_, so offer() and the tests can replace the document
    // between calls.
    server_.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      res.set_content(release_, "application/json");
    });
    // The regex capture picks the name after /pkg/; a name never served answers 404.
    server_.server().Get("/pkg/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      auto it = packages_.find(req.matches[1]);
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/vnd.debian.binary-package");
    });
  }
  // Resets the three process-wide settings, so a later test doesn't reach this test's folder,
  // installer or server CA.
  void TearDown() override {
    platform::set_known_folders(nullptr);
    platform::set_package_installer(nullptr);
    shell::plugins::set_updater_client_hook(nullptr);
  }

  // Because this helper returns void, a failed ASSERT here returns only from the helper and not
  // from the test. The caller then goes on with whatever files exist.
  void minisign(const std::vector<std::string>& args) {
    auto r = process::run("/usr/bin/minisign", args,
                          {.out = process::Stdio::Pipe, .err = process::Stdio::Pipe});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->err << " for " << ::testing::PrintToString(args);
  }
  // -G makes a key pair, -W leaves the secret key without a password so signing needs no input,
  // and -p and -s name the two files.
  void make_key(const std::string& name) {
    minisign({"-G", "-W", "-p", (dir_ / (name + ".pub")).string(), "-s",
              (dir_ / (name + ".key")).string()});
  }
  // The signature file of `bytes` made with key `key`, as the release
  // document carries it (base64 of the whole file).
  std::string sign(const std::string& bytes, const std::string& key, bool legacy = false) {
    fs::path file = dir_ / "to-sign.deb";
    testing::write_file(file, bytes);
    // Removes the previous signature, so the file read below can only be one this signing wrote.
    fs::remove(dir_ / "to-sign.deb.minisig");
    // The trusted comment "release 9.0.0" is what the tampered-comment case rewrites.
    std::vector<std::string> args{
        "-S", "-s", (dir_ / (key + ".key")).string(), "-m", file.string(), "-t", "release 9.0.0"};
    // -l asks for the legacy signature format, as against the prehashed one made by default.
    if (legacy) args.push_back("-l");
    minisign(args);
    return testing::read_file(dir_ / "to-sign.deb.minisig");
  }
  // Replaces the release document with one offering `version` for the linux-x86_64-deb entry, with
  // the package URL under /pkg/ and the whole signature file base64-encoded.
  void offer(const std::string& version, const std::string& package_name,
             const std::string& signature_file) {
    std::lock_guard lock(m_);
    release_ = json::compact(Json{
        {"version", version},
        {"notes", "fixes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", Json{{"linux-x86_64-deb", Json{{"url", server_.url("/pkg/" + package_name)},
                                                     {"signature", base64(signature_file)}}}}}});
  }
  void serve(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(m_);
    packages_[name] = bytes;
  }
  // Uses the runner's default scopes and ten-second wait.
  Result<Json> call(const std::string& command, const Json& args = Json::object()) {
    return runner_.call("updater", command, args);
  }
  // Counts under the log's mutex, because the installer appends from inside the updater's call.
  std::size_t installed() {
    std::lock_guard lock(installs_->m);
    return installs_->packages.size();
  }
  // The tests check this after each success and each refusal, to show the downloaded files and
  // folders were removed.
  bool temp_is_empty() { return fs::is_empty(dir_ / "tmp"); }

  // Members are destroyed in reverse order, so runner_ goes before server_, and dir_ goes last.
  testing::TempDir dir_;
  testing::HttpsServer server_;
  testing::PluginRunner runner_;
  std::shared_ptr<Installs> installs_ = std::make_shared<Installs>();
  // Guards release_ and packages_, which the server's handler threads read.
  std::mutex m_;
  std::string release_;
  std::map<std::string, std::string> packages_;
};

// Every byte of the literal, the NUL inside it included, and none past it.
const std::string kPackage = [] {
  static constexpr char bytes[] = "!<arch>\ndebian-binary\0\x01\x02 package bytes";
  // Building from a pointer and a length keeps the inner NUL; a plain char* constructor would stop
  // at it.
  return std::string(bytes, sizeof bytes - 1);
}();

TEST_F(UpdaterTest, OnlyAPackageWhoseSignatureVerifiesIsInstalled) {
  std::string good = sign(kPackage, "good");
  // "release 9.0.0" is 13 characters and is replaced by another 13, so only the comment's content
  // changes and the file layout stays the same.
  std::string trusted_tampered = good;
  trusted_tampered.replace(trusted_tampered.find("release 9.0.0"), 13, "release 9.9.9");
  // Keeps everything before the last "trusted comment:", which drops the trusted comment line and
  // everything after it.
  std::string truncated = good.substr(0, good.rfind("trusted comment:"));
  struct Case {
    std::string name;
    std::string served;     // the package bytes the server sends
    std::string signature;  // the signature file the document carries
    std::string refusal;    // empty: installed
  };
  const Case cases[] = {
      {"prehashed", kPackage, good, ""},
      {"legacy", kPackage, sign(kPackage, "good", /*legacy=*/true), ""},
      {"tampered package", kPackage + "x", good, "the update package does not match its signature"},
      {"flipped byte", std::string(kPackage).replace(3, 1, "X"), good,
       "the update package does not match its signature"},
      {"wrong key", kPackage, sign(kPackage, "other"), "the update is signed with another key"},
      {"tampered trusted comment", kPackage, trusted_tampered,
       "the trusted comment of the update signature does not verify"},
      {"truncated signature file", kPackage, truncated, "the update signature is malformed"},
      {"garbage signature file", kPackage, "untrusted comment: x\n@@@@\ntrusted comment: y\nAAAA\n",
       "the update signature is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log for each case, so installed() counts only this case's install.
    installs_->packages.clear();
    serve("app.deb", c.served);
    offer("9.0.0", "app.deb", c.signature);
    auto meta = call("check");
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    ASSERT_TRUE(meta->is_object());
    EXPECT_EQ((*meta)["version"], "9.0.0");
    // The application's own version reads 2.4.1; the semantic-version test relies on this for its
    // "no update" cases.
    EXPECT_EQ((*meta)["currentVersion"], "2.4.1");
    // The rid that check returns names the update that this download and install act on.
    auto done = call("download_and_install", Json{{"rid", (*meta)["rid"]}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().message();
      ASSERT_EQ(installed(), 1u);
      EXPECT_TRUE(installs_->packages[0] == kPackage);
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_THAT(done.error().message(), HasSubstr(c.refusal));
      EXPECT_EQ(installed(), 0u);
    }
    // Holds for both outcomes: a refused package and an installed one both leave the temporary
    // folder empty.
    EXPECT_TRUE(temp_is_empty()) << "the package file is deleted";
  }
}

// Install before any download is refused. Download alone installs nothing. Install verifies the
// file again, so a changed file is refused and deleted, and an install that succeeded removes the
// file.
TEST_F(UpdaterTest, DownloadThenInstallChecksTheFileAgain) {
  serve("app.deb", kPackage);
  offer("9.0.0", "app.deb", sign(kPackage, "good"));
  auto meta = call("check");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  Json rid{{"rid", (*meta)["rid"]}};
  ASSERT_TRUE(call("install", rid).error().message() == "the update has not been downloaded");
  ASSERT_TRUE(call("download", rid).ok());
  EXPECT_EQ(installed(), 0u) << "download alone installs nothing";
  // Someone changes the downloaded file before it is installed.
  fs::path folder = fs::directory_iterator(dir_ / "tmp")->path();
  fs::path package = fs::directory_iterator(folder)->path();
  // The download's folder has mode 0700: only the owner can read, write or enter it.
  EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
  // Write permission is added first, in case the downloaded file lacks it.
  fs::permissions(package, fs::perms::owner_write, fs::perm_options::add);
  testing::write_file(package, kPackage + "evil");
  auto done = call("install", rid);
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error().message(), HasSubstr("does not match its signature"));
  EXPECT_EQ(installed(), 0u);
  EXPECT_TRUE(temp_is_empty());
  // Downloaded again, it installs.
  ASSERT_TRUE(call("download", rid).ok());
  ASSERT_TRUE(call("install", rid).ok());
  EXPECT_EQ(installed(), 1u);
  // After a successful install the downloaded file is gone, so a second install has nothing to act
  // on.
  EXPECT_THAT(call("install", rid).error().message(), HasSubstr("does not exist"));
}

// A time limit the clock cannot count from now is no limit: the check and
// the download go ahead instead of timing out at once.
TEST_F(UpdaterTest, ATimeLimitTooLongForTheClockIsNoLimit) {
  serve("app.deb", kPackage);
  offer("9.0.0", "app.deb", sign(kPackage, "good"));
  // 10^13 ms is 10^19 ns, above the about 9.22×10^18 that a signed 64-bit nanosecond count can
  // hold. UINT64_MAX is far beyond that.
  for (std::uint64_t timeout : {std::uint64_t{10'000'000'000'000}, UINT64_MAX}) {
    SCOPED_TRACE(timeout);
    auto meta = call("check", Json{{"timeout", timeout}});
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    auto downloaded = call("download", Json{{"rid", (*meta)["rid"]}});
    EXPECT_TRUE(downloaded.ok()) << downloaded.error().message();
  }
}

TEST_F(UpdaterTest, CheckComparesSemanticVersionsAndPicksTheBuildsEntry) {
  std::string sig = base64(sign(kPackage, "good"));
  struct Case {
    Json doc;
    Json version;  // the offered version, or null for "no update"
    std::string error;
  };
  auto entry = [&](const std::string& name) {
    return Json{{"url", server_.url("/pkg/" + name)}, {"signature", sig}};
  };
  // Against the current 2.4.1: an equal, older, pre-release or build-only version is no update,
  // since 2.4.1-rc.1 ranks below 2.4.1 and "+build.7" is ignored. 2.4.2-beta.1 and 2.10.0 are
  // newer, because the parts are compared as numbers (10 > 4). A platforms map needs a
  // linux-x86_64-deb or linux-x86_64 entry. Without one it needs a top-level url. pub_date must be
  // RFC 3339.
  const Case cases[] = {
      {Json{{"version", "2.4.1"}, {"url", "u"}, {"signature", sig}}, Json(), ""},
      {Json{{"version", "2.4.0"}, {"url", "u"}, {"signature", sig}}, Json(), ""},
      {Json{{"version", "2.4.1-rc.1"}, {"url", "u"}, {"signature", sig}}, Json(), ""},
      {Json{{"version", "2.4.1+build.7"}, {"url", "u"}, {"signature", sig}}, Json(), ""},
      {Json{{"version", "2.4.2-beta.1"}, {"url", "u"}, {"signature", sig}}, "2.4.2-beta.1", ""},
      {Json{{"version", "2.10.0"}, {"url", "u"}, {"signature", sig}}, "2.10.0", ""},
      {Json{{"version", "v3"}, {"url", "u"}, {"signature", sig}}, Json(),
       "could not read a release document: the release document's version is not a semantic "
       "version: v3"},
      {Json{{"version", "3.0.0"},
            {"platforms", Json{{"linux-x86_64", entry("generic.deb")},
                               {"linux-x86_64-deb", entry("deb.deb")},
                               {"windows-x86_64", entry("win.msi")}}}},
       "3.0.0", ""},
      {Json{{"version", "3.0.0"}, {"platforms", Json{{"linux-x86_64", entry("generic.deb")}}}},
       "3.0.0", ""},
      {Json{{"version", "3.0.0"}, {"platforms", Json{{"windows-x86_64-msi", entry("win.msi")}}}},
       Json(),
       "could not read a release document: the release document offers no package for "
       "linux-x86_64-deb"},
      {Json{{"version", "3.0.0"}}, Json(),
       "could not read a release document: missing field `url`"},
      {Json{{"version", "3.0.0"}, {"pub_date", "yesterday"}, {"url", "u"}, {"signature", sig}},
       Json(),
       "could not read a release document: the release document's pub_date is not an RFC 3339 "
       "date-time: yesterday"},
      {Json{{"version", "3.0.0"},
            {"pub_date", "2026-12-01 10:00"},
            {"url", "u"},
            {"signature", sig}},
       Json(),
       "could not read a release document: the release document's pub_date is not an RFC 3339 "
       "date-time: 2026-12-01 10:00"},
      {Json{{"version", "3.0.0"},
            {"pub_date", "2026-12-01T10:00:00.5+02:00"},
            {"url", "u"},
            {"signature", sig}},
       "3.0.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.doc));
    {
      std::lock_guard lock(m_);
      // Replaces the document under the lock the server's handler takes.
      release_ = json::compact(c.doc);
    }
    auto meta = call("check");
    if (!c.error.empty()) {
      ASSERT_FALSE(meta.ok());
      EXPECT_EQ(meta.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    // No newer version answers null, not an error.
    if (c.version.is_null()) {
      EXPECT_TRUE(meta->is_null());
      continue;
    }
    EXPECT_EQ((*meta)["version"], c.version);
    // rawJson must echo the served document unchanged.
    EXPECT_EQ((*meta)["rawJson"], c.doc);
  }
  // The entry chosen: the installer kind's first, then the generic one.
  serve("deb.deb", kPackage);
  {
    std::lock_guard lock(m_);
    release_ = json::compact(Json{{"version", "3.0.0"},
                                  {"platforms", Json{{"linux-x86_64", entry("generic.deb")},
                                                     {"linux-x86_64-deb", entry("deb.deb")}}}});
  }
  // generic.deb is never served, so a successful install shows that the -deb entry was downloaded.
  auto meta = call("check");
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(call("download_and_install", Json{{"rid", (*meta)["rid"]}}).ok())
      << "generic.deb is not served, so only the deb entry can install";
}

TEST_F(UpdaterTest, APackageAboveTheLimitIsRefusedAndDeleted) {
  // 64 * 1024 is 65536, the figure the refusal message must name.
  runner_.context().config.plugins["updater"]["maxPackageBytes"] = 64 * 1024;
  // kPackage plus 204800 bytes, more than three times the limit.
  const std::string big = kPackage + std::string(200 * 1024, 'p');
  serve("big.deb", big);
  // A stream that never says its length and would go on for 64 MiB.
  server_.server().Get("/stream.deb", [](const httplib::Request&, httplib::Response& res) {
    // Without a length header, the limit can only be enforced while reading. The provider sends 16
    // KiB chunks until the offset reaches 64 << 20 = 67108864 bytes, which is 4096 chunks.
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= (std::size_t{64} << 20)) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string chunk(16 * 1024, 's');
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  // ("../stream.deb": the offer's URL leaves the /pkg/ folder for it.)
  for (const std::string name : {"big.deb", "../stream.deb"}) {
    SCOPED_TRACE(name);
    // Both cases offer a valid signature of big, so the size limit alone accounts for the refusal.
    offer("9.0.0", name, sign(big, "good"));
    auto meta = call("check");
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    auto done = call("download_and_install", Json{{"rid", (*meta)["rid"]}});
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().message(),
                HasSubstr("the update package is larger than the limit of 65536 bytes"));
    EXPECT_EQ(installed(), 0u);
    EXPECT_TRUE(temp_is_empty()) << "the part written is deleted";
  }
  // Within the limit it installs.
  runner_.context().config.plugins["updater"]["maxPackageBytes"] = big.size();
  // The limit was just set to exactly big.size(), so a package of exactly the limit's size is
  // accepted and installs.
  offer("9.0.0", "big.deb", sign(big, "good"));
  auto meta = call("check");
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(call("download_and_install", Json{{"rid", (*meta)["rid"]}}).ok());
  EXPECT_EQ(installed(), 1u);
}

TEST_F(UpdaterTest, AReleaseDocumentAboveOneMebibyteIsRefused) {
  std::string sig = base64(sign(kPackage, "good"));
  // 1 << 20 'n's alone push the serialized document past 1048576 bytes. 900 << 10 = 921600 stays
  // under with the other fields.
  for (std::size_t notes : {std::size_t{1} << 20, std::size_t{900} << 10}) {
    SCOPED_TRACE(notes);
    {
      std::lock_guard lock(m_);
      release_ = json::compact(Json{{"version", "3.0.0"},
                                    {"notes", std::string(notes, 'n')},
                                    {"url", server_.url("/pkg/app.deb")},
                                    {"signature", sig}});
    }
    auto meta = call("check");
    // Which branch is expected follows the serialized document's actual size, not the notes length
    // alone.
    if (release_.size() > (std::size_t{1} << 20)) {
      ASSERT_FALSE(meta.ok());
      EXPECT_THAT(meta.error().message(),
                  HasSubstr("the release document is larger than 1048576 bytes"));
    } else {
      ASSERT_TRUE(meta.ok()) << meta.error().message();
      EXPECT_EQ((*meta)["version"], "3.0.0");
    }
  }
}

// The installer reads exactly the bytes that were verified, whatever a
// process of the user does to the downloaded file or to the handed path.
TEST_F(UpdaterTest, TheInstallerGetsTheVerifiedBytesWhateverIsSwapped) {
  // Replaces the recording installer for this test only; TearDown resets it.
  platform::set_package_installer(std::make_unique<SwappingInstaller>(installs_, dir_ / "tmp"));
  serve("app.deb", kPackage);
  offer("9.0.0", "app.deb", sign(kPackage, "good"));
  // Both the one-call path and the separate download and install must hand over the verified
  // bytes.
  for (const char* steps : {"download_and_install", "download then install"}) {
    SCOPED_TRACE(steps);
    installs_->packages.clear();
    auto meta = call("check");
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    Json rid{{"rid", (*meta)["rid"]}};
    if (std::string(steps) == "download_and_install") {
      ASSERT_TRUE(call("download_and_install", rid).ok());
    } else {
      ASSERT_TRUE(call("download", rid).ok());
      ASSERT_TRUE(call("install", rid).ok());
    }
    ASSERT_EQ(installed(), 1u);
    EXPECT_TRUE(installs_->packages[0] == kPackage) << installs_->packages[0];
    EXPECT_TRUE(temp_is_empty());
  }
}

// The system's installer runs a fixed script through pkexec that copies the
// handed package under a ".deb" name into a folder of root's and runs
// apt-get on that copy. Here stand-ins take the places of pkexec (runs its
// arguments) and apt-get (records what it got).
TEST_F(UpdaterTest, TheAptInstallerInstallsACopyOfTheSealedPackage) {
  const fs::path log = dir_ / "apt.log";
  testing::write_script(dir_ / "pkexec", "exec \"$@\"\n");
  // The script writes "$1 $2" and the package path as two lines, appends the octal modes of the
  // package's folder and of the package itself, and copies the package's content to apt.deb.
  testing::write_script(dir_ / "apt-get",
                        "printf '%s\\n' \"$1 $2\" \"$3\" > " + log.string() + "\n" +
                            "stat -c '%a' \"$(dirname \"$3\")\" \"$3\" >> " + log.string() + "\n" +
                            "cat \"$3\" > " + (dir_ / "apt.deb").string() + "\n");
  platform::set_package_installer(
      platform::make_apt_installer((dir_ / "pkexec").string(), (dir_ / "apt-get").string()));
  serve("app.deb", kPackage);
  offer("9.0.0", "app.deb", sign(kPackage, "good"));
  auto meta = call("check");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto done = call("download_and_install", Json{{"rid", (*meta)["rid"]}});
  ASSERT_TRUE(done.ok()) << done.error().message();
  const std::string lines = testing::read_file(log);
  // first and second end the first two lines, which hold the arguments and the package path; the
  // stat output follows them.
  auto first = lines.find('\n'), second = lines.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << lines;
  const std::string package = lines.substr(first + 1, second - first - 1);
  EXPECT_EQ(lines.substr(0, first), "install -y");
  // The copy is under /tmp/qxr-update.*, outside the fixture's temporary folder, under a fixed
  // name update.deb.
  EXPECT_THAT(package, ::testing::StartsWith("/tmp/qxr-update."));
  EXPECT_THAT(package, ::testing::EndsWith("/update.deb"));
  // The copy's folder has mode 755 and the copy has mode 644.
  EXPECT_EQ(lines.substr(second + 1), "755\n644\n");
  EXPECT_TRUE(testing::read_file(dir_ / "apt.deb") == kPackage);
  // Once apt-get returns, the folder holding the copy no longer exists.
  EXPECT_FALSE(fs::exists(fs::path(package).parent_path())) << "the copy is removed";
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(UpdaterTest, AnEndpointThatFailsIsReported) {
  runner_.context().config.plugins["updater"]["endpoints"] =
      Json::array({server_.url("/missing.json")});
  auto meta = call("check");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().message(),
            "could not read a release document: the release document answered 404 Not Found");
  // The build's own public key setting parses.
  runner_.context() = shell::build_app_context({});
  runner_.context().config.plugins["updater"]["endpoints"] =
      Json::array({server_.url("/latest.json")});
  serve("app.deb", kPackage);
  offer("9.0.0", "app.deb", sign(kPackage, "good"));
  auto other = call("check");
  ASSERT_TRUE(other.ok());
  auto done = call("download_and_install", Json{{"rid", (*other)["rid"]}});
  ASSERT_FALSE(done.ok());
  // Check succeeds and the download reaches signature verification, which shows the build's key
  // parsed but differs from the signing key.
  EXPECT_THAT(done.error().message(), HasSubstr("the update is signed with another key"));
  EXPECT_EQ(installed(), 0u);
}

// A server that answers one byte at a time, each within the read timeout,
// holds neither the check nor the download beyond its overall limit: the
// page's "timeout" where it passes one, the updater's own otherwise.
TEST_F(UpdaterTest, ATrickledAnswerEndsWithinTheOverallLimit) {
  using namespace std::chrono_literals;
  // Shared with the server-side provider, which checks it before each byte.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // However the test ends, the trickle stops before the server goes.
  struct StopAtEnd {
    // Setting the flag in the destructor stops the provider on any way out of the test, including
    // a failed ASSERT, while server_ still exists.
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopAtEnd() { *stop = true; }
  } stop_at_end{stop};
  // Sends one space every 500 ms, up to 1000 bytes, about 500 s in all unless stopped.
  auto trickle = [stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [stop](std::size_t offset, httplib::DataSink& sink) {
                                       if (*stop || offset >= 1000) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(500ms);
                                       return sink.write(" ", 1);
                                     });
  };
  server_.server().Get("/slow.json", trickle);
  server_.server().Get("/slow.deb", trickle);
  // Every limit the updater sets is recorded, then cut to a test's length.
  const auto cut = std::chrono::milliseconds(1500);
  // The runner waits 10 s (scaled) beyond the cut, so a "no answer" error can't stand in for the
  // updater's own limit.
  const auto bound = cut + testing::scaled(std::chrono::milliseconds(10000));
  auto limits = std::make_shared<std::vector<std::optional<std::chrono::milliseconds>>>();
  auto limits_m = std::make_shared<std::mutex>();
  // Records each total limit the updater sets, then shortens it to the cut. A null total is left
  // null and recorded as such.
  shell::plugins::set_updater_client_hook(
      [ca = server_.ca_file(), limits, limits_m, cut](http::ClientOptions& o) {
        o.extra_ca_file = ca;
        std::lock_guard lock(*limits_m);
        limits->push_back(o.timeouts.total);
        if (o.timeouts.total) o.timeouts.total = std::min(*o.timeouts.total, cut);
      });
  auto last_limit = [&] {
    std::lock_guard lock(*limits_m);
    return limits->empty() ? std::nullopt : limits->back();
  };
  serve("app.deb", kPackage);
  const std::string signature = sign(kPackage, "good");

  // The call ended within the cut limit, and the limit was set: the page's
  // where it passed one.
  auto ended_within_limit = [&](std::chrono::steady_clock::time_point started,
                                std::optional<std::uint64_t> timeout_ms) {
    // Allows 3 s (scaled) beyond the cut for connecting and teardown.
    EXPECT_LT(std::chrono::steady_clock::now() - started, cut + testing::scaled(3s));
    // A limit was set even when the page passed none, so the updater applies its own.
    ASSERT_TRUE(last_limit());
    if (timeout_ms) {
      // The page's 900 ms is recorded as it came; being under 1500 ms, the cut leaves it
      // unchanged.
      EXPECT_EQ(*last_limit(), std::chrono::milliseconds(*timeout_ms));
    }
  };
  struct Case {
    std::string what;
    std::optional<std::uint64_t> timeout_ms;
  };
  for (const Case& c : {Case{"no timeout", std::nullopt}, Case{"the page's timeout", 900}}) {
    SCOPED_TRACE(c.what);
    Json args = Json::object();
    if (c.timeout_ms) args["timeout"] = *c.timeout_ms;

    runner_.context().config.plugins["updater"]["endpoints"] =
        Json::array({server_.url("/slow.json")});
    auto started = std::chrono::steady_clock::now();
    // The release document is the trickling URL, so check itself must time out.
    auto meta = runner_.call("updater", "check", args, {}, nullptr, bound);
    ASSERT_FALSE(meta.ok());
    EXPECT_THAT(meta.error().message(), HasSubstr("could not read a release document"));
    ended_within_limit(started, c.timeout_ms);

    runner_.context().config.plugins["updater"]["endpoints"] =
        Json::array({server_.url("/latest.json")});
    // "../slow.deb" leaves /pkg/ and reaches the trickling handler, while the document itself
    // arrives at once.
    offer("9.0.0", "../slow.deb", signature);
    meta = call("check", args);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    started = std::chrono::steady_clock::now();
    auto done =
        runner_.call("updater", "download", Json{{"rid", (*meta)["rid"]}}, {}, nullptr, bound);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().message(), HasSubstr("the update download failed"));
    ended_within_limit(started, c.timeout_ms);
    // The partly written download is removed after the timeout.
    EXPECT_TRUE(temp_is_empty());
  }
}

// The release document and the package come over https or not at all.
TEST_F(UpdaterTest, ARedirectThatLeavesHttpsIsRefused) {
  // A plain-http server for the redirects to point at; it lives until the end of the test, so the
  // handlers that capture it by reference stay valid.
  testing::HttpsServer plain({.plain = true});
  serve("app.deb", kPackage);
  offer("9.0.0", "app.deb", sign(kPackage, "good"));
  // Copies the document under the lock, so the plain server's handler owns its own copy.
  const std::string release = [&] {
    std::lock_guard lock(m_);
    return release_;
  }();
  plain.plain_server().Get("/latest.json",
                           [release](const httplib::Request&, httplib::Response& res) {
                             res.set_content(release, "application/json");
                           });
  plain.plain_server().Get("/app.deb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPackage, "application/vnd.debian.binary-package");
  });
  server_.server().Get("/moved.json", [&plain](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.plain_url("/latest.json"), 302);
  });
  server_.server().Get("/moved.deb", [&plain](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.plain_url("/app.deb"), 301);
  });

  // The https document redirects to http, so check must refuse it.
  runner_.context().config.plugins["updater"]["endpoints"] =
      Json::array({server_.url("/moved.json")});
  auto meta = call("check");
  ASSERT_FALSE(meta.ok());
  EXPECT_THAT(meta.error().message(), HasSubstr("redirect from https to http refused"));

  runner_.context().config.plugins["updater"]["endpoints"] =
      Json::array({server_.url("/latest.json")});
  // The https package URL redirects to http, so download_and_install must fail without installing
  // or leaving files behind.
  offer("9.0.0", "../moved.deb", sign(kPackage, "good"));
  meta = call("check");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto done = call("download_and_install", Json{{"rid", (*meta)["rid"]}});
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error().message(), HasSubstr("redirect from https to http refused"));
  EXPECT_EQ(installed(), 0u);
  EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace qxr
