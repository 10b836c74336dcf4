/*
 * Tests the media download, starting with the pure helpers that pick a save-filter extension and
 * label, name the partial file and turn a file URL into a local path. The DownloadDrive cases run
 * the download_media_with_dialog command in a Driver process against MediaServer, a loopback
 * server. Its routes serve the body, chain redirects, redirect to plain http, answer a chosen
 * status or stall mid-body. Each case checks the reply, the save dialog, the started event, the
 * server's request count, the target's contents and that no partial file is left. The last test
 * calls download_media in process, with ChosenPath as the dialog and a client hook that trusts the
 * server's CA, to show that a stalled body fails on the read timeout.
 */
#include "video/media_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures/https_server.h"
#include "fixtures/time_scale.h"
#include "platform/dialogs.h"
#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::cmd;
using testing::Driver;
using testing::PrivateHome;

TEST(DownloadNames, FilterExtensionLabelAndPartialPath) {
  struct Ext {
    std::string name, extension;
  };
  // Each case fits this rule: the text after the last dot of the name, lowercased, else "mp4". A
  // name whose only dot leads it counts as having no extension, "dir/x.WebM" ignores the folder,
  // and "x.ÉTÉ" gives "ÉtÉ", so only ASCII letters are lowered.
  const Ext extensions[] = {
      {"Meeting.MOV", "mov"}, {"clip", "mp4"},        {"clip.", "mp4"}, {".hidden", "mp4"},
      {"a.tar.GZ", "gz"},     {"dir/x.WebM", "webm"}, {"", "mp4"},      {"x.\xff\xfe", "mp4"},
      {"x.ÉTÉ", "ÉtÉ"},
  };
  for (const auto& e : extensions)
    EXPECT_EQ(download_file_extension(e.name), e.extension) << e.name;

  // A label of only whitespace, including a tab and a no-break space, becomes "Media"; any other
  // label is kept as given, surrounding spaces included.
  EXPECT_EQ(download_filter_name("   "), "Media");
  EXPECT_EQ(download_filter_name(""), "Media");
  EXPECT_EQ(download_filter_name("\t\u00a0"), "Media");
  EXPECT_EQ(download_filter_name(" Video files "), " Video files ");

  // ".part" is appended to the whole name, so a path ending in a separator gives a file named just
  // ".part" in that folder.
  EXPECT_EQ(partial_download_path("/d/clip.mp4"), fs::path("/d/clip.mp4.part"));
  EXPECT_EQ(partial_download_path("/d/"), fs::path("/d/.part"));

  // A file URL is percent-decoded into a path. An empty host or "localhost" is accepted; another
  // host, a non-file scheme or an encoded NUL gives nullopt.
  EXPECT_EQ(local_path_of_file_url("file:///home/u/My%20clip.mp4"),
            fs::path("/home/u/My clip.mp4"));
  EXPECT_EQ(local_path_of_file_url("file://localhost/tmp/x"), fs::path("/tmp/x"));
  EXPECT_EQ(local_path_of_file_url("file://server/share/x"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("https://localhost/x"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("file:///a%00b"), std::nullopt);
}

// A back end on loopback: /media (the file), /hop/N (N redirects before
// it), /to-http (a redirect to plain http), /status/N, /stall (half the
// body, then silence).
class MediaServer {
 public:
  // Served by both the TLS and the plain /media routes; saved files are compared against it.
  static constexpr const char* kBody = "media bytes of the recording";

  // The driver, another process, is the client: the handlers are in place
  // before the server serves.
  MediaServer()
      : server_(testing::HttpsServer::Options{
            .plain = true, .routes = [this](testing::HttpsServer& server) { install(server); }}) {}

  // "https://localhost:PORT/path": the service domain of the test build.
  std::string url(const std::string& path) const { return server_.localhost_url(path); }
  const fs::path& ca_file() const { return server_.ca_file(); }
  // Counts every request any route handled, on either server; tests compare it before and after a
  // call to prove nothing was fetched.
  int requests() const { return requests_; }

 private:
  void install(testing::HttpsServer& server) {
    auto& s = server.server();
    s.Get("/media", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(kBody, "video/mp4");
    });
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      // /hop/N redirects to /hop/N-1 until N is 1, which points at /media. So /hop/4 takes four
      // redirects and five requests, and /hop/5 takes one redirect more.
      int left = std::stoi(req.matches[1]);
      res.set_redirect(left <= 1 ? url("/media") : url("/hop/" + std::to_string(left - 1)));
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // The port is the text after the last colon of the plain server's base URL, so the redirect
      // keeps the host but switches the scheme to http.
      res.set_redirect("http://localhost:" +
                       server_.plain_base_url().substr(server_.plain_base_url().rfind(':') + 1) +
                       "/media");
    });
    // Counted like the TLS route, so a followed http redirect would show up in requests().
    server.plain_server().Get("/media", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(kBody, "video/mp4");
    });
    s.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      res.status = std::stoi(req.matches[1]);
      res.set_content("refused", "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_chunked_content_provider("video/mp4",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         // The provider is first called at offset 0 and writes 11
                                         // bytes. The next call, at offset 11, sleeps longer than
                                         // the test's 1 s read bound before ending the body.
                                         if (offset > 0) {
                                           // Longer than the bound below.
                                           std::this_thread::sleep_for(testing::scaled(2500ms));
                                           sink.done();
                                           return true;
                                         }
                                         sink.write("first half ", 11);
                                         return true;
                                       });
    });
  }

  // Before the server, whose threads count in it.
  std::atomic<int> requests_{0};
  // Members are destroyed in reverse order, so server_ and its handler threads go before the
  // counter they touch.
  testing::HttpsServer server_;
};

// requestId "r-7" is the payload the started event must echo, and "Meeting.MOV" yields the
// dialog's "mov" filter.
Json download_args(const std::string& url, const std::string& name = "Meeting.MOV",
                   const std::string& filter = "Video") {
  return Json{
      {"url", url}, {"defaultFileName", name}, {"filterName", filter}, {"requestId", "r-7"}};
}

// The save dialogs the driver was asked to show.
std::vector<Json> dialogs(Driver& d) {
  std::vector<Json> out;
  // Dialog requests appear in the driver's console as JSON lines starting with {"dialog"; each
  // such line is assumed to parse.
  for (const auto& line : d.console())
    if (line.starts_with(R"({"dialog")")) out.push_back(*json::parse(line));
  return out;
}

TEST(DownloadDrive, OutcomesOfOneDownload) {
  MediaServer server;
  struct Case {
    std::string label;
    std::string path;                 // on the server; a full URL when it has a scheme
    std::vector<std::string> dialog;  // driver options answering the dialog
    std::string reply;                // "true", "false" or the start of the error
    bool dialog_shown, started, saved;
  };
  const std::string chosen_flag = "--save-dialog";
  const Case cases[] = {
      {"four redirects", "/hop/4", {chosen_flag, "@target"}, "true", true, true, true},
      {"chosen as a file URL",
       "/media",
       {"--save-dialog-url", "@target-url"},
       "true",
       true,
       true,
       true},
      {"five redirects",
       "/hop/5",
       {chosen_flag, "@target"},
       "Download request failed: ",
       true,
       true,
       false},
      {"redirect to http",
       "/to-http",
       {chosen_flag, "@target"},
       "Download request failed: ",
       true,
       true,
       false},
      {"not found",
       "/status/404",
       {chosen_flag, "@target"},
       "Download failed: HTTP 404 Not Found",
       true,
       true,
       false},
      {"forbidden",
       "/status/403",
       {chosen_flag, "@target"},
       "Download failed: HTTP 403 Forbidden",
       true,
       true,
       false},
      {"cancelled", "/media", {"--save-dialog-cancel"}, "false", true, false, false},
      {"closed",
       "/media",
       {"--save-dialog-close"},
       "Save dialog closed unexpectedly",
       true,
       false,
       false},
      {"a URL that is not a file",
       "/media",
       {"--save-dialog-url", "https://localhost/x"},
       "Invalid file path selected",
       true,
       false,
       false},
      {"plain http",
       "http://localhost/media",
       {chosen_flag, "@target"},
       "Media URL host is not on the allowlist",
       false,
       false,
       false},
      {"another host",
       "https://example.com/media",
       {chosen_flag, "@target"},
       "Media URL host is not on the allowlist",
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path target = home.root() / "saved" / "clip.mp4";
    // An older file sits at the target in every case, so a failed or cancelled download can be
    // seen to leave it unchanged.
    testing::write_file(target, "older file");
    std::vector<std::string> options;
    for (const auto& o : c.dialog) {
      // @target and @target-url name this iteration's target, which exists only once its home is
      // made.
      if (o == "@target") {
        options.push_back(target.string());
      } else if (o == "@target-url") {
        options.push_back("file://" + target.string());
      } else {
        options.push_back(o);
      }
    }
    auto env = home.env();
    // Points the driver at the server's CA so it accepts the loopback certificate.
    env["QXR_TEST_SERVICE_CA"] = server.ca_file().string();
    const int before = server.requests();
    Driver d(env, {}, options);
    // A case path with a scheme is used as is; any other path is resolved on the test server.
    const std::string url = c.path.find("://") != std::string::npos ? c.path : server.url(c.path);
    auto reply = d.call(cmd("download_media_with_dialog", download_args(url)));
    EXPECT_EQ(d.finish(), 0);
    // Outcomes are compared exactly, but errors only by prefix, since the rest carries the
    // underlying failure text.
    if (c.reply == "true" || c.reply == "false") {
      EXPECT_EQ(json::compact(reply), R"({"ok":)" + c.reply + "}") << c.label;
    } else {
      EXPECT_TRUE(reply["err"].get<std::string>().starts_with(c.reply))
          << c.label << ": " << json::compact(reply);
    }
    auto shown = dialogs(d);
    ASSERT_EQ(shown.size(), c.dialog_shown ? 1u : 0u) << c.label;
    if (c.dialog_shown) {
      EXPECT_EQ(json::compact(shown[0]),
                R"({"dialog":"save","suggestedName":"Meeting.MOV","filters":[{"name":"Video",)"
                R"("extensions":["mov"]}],"title":null,"startingFolder":null})");
    }
    auto events = d.events();
    ASSERT_EQ(events.size(), c.started ? 1u : 0u) << c.label;
    if (c.started) {
      EXPECT_EQ(json::compact(events[0]), R"({"event":"media-download-started","payload":"r-7"})");
    }
    // When no download started (cancel, close, a non-file URL, a refused host), the server must
    // have had no request, so each of those checks precedes any fetch.
    if (!c.started) {
      EXPECT_EQ(server.requests(), before) << c.label;
    }
    EXPECT_EQ(testing::read_file(target), c.saved ? MediaServer::kBody : "older file") << c.label;
    // No case, whether it saved, failed or never began, may leave a .part file beside the target.
    EXPECT_FALSE(fs::exists(partial_download_path(target))) << c.label;
  }
}

TEST(DownloadDrive, RedirectRefusalsNameTheirReason) {
  MediaServer server;
  PrivateHome home;
  const fs::path target = home.root() / "clip.mp4";
  auto env = home.env();
  env["QXR_TEST_SERVICE_CA"] = server.ca_file().string();
  // One driver with one chosen path answers both calls, so the two errors differ only by their
  // cause.
  Driver d(env, {}, {"--save-dialog", target.string()});
  auto five = d.call(cmd("download_media_with_dialog", download_args(server.url("/hop/5"))));
  auto http = d.call(cmd("download_media_with_dialog", download_args(server.url("/to-http"))));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_NE(five["err"].get<std::string>().find("too many redirects"), std::string::npos)
      << five["err"];
  EXPECT_NE(http["err"].get<std::string>().find("not on the allowlist"), std::string::npos)
      << http["err"];
}

// A dialog that always picks one path, for the in-process download.
class ChosenPath final : public platform::Dialogs {
 public:
  explicit ChosenPath(fs::path p) : path_(std::move(p)) {}
  platform::FileAnswer open_file(const platform::FileDialogOptions&) override { return {}; }
  platform::FileAnswer save_file(const platform::FileDialogOptions&) override {
    // Every save dialog ends as Chosen with this one path.
    return {platform::DialogEnd::Chosen, {{path_.string(), false}}};
  }
  platform::MessageAnswer message(const platform::MessageDialogOptions&) override { return {}; }

 private:
  fs::path path_;
};

// Drops every event: the in-process download needs a sink, but this test checks none.
class NoEvents final : public EventSink {
 public:
  Status emit(std::string_view, const Json&) override { return {}; }
};

// The server goes silent in the middle of the body: past the read timeout
// (shortened here; the command's is 60 s) the download fails, the partial
// file is gone and the older file at the target is unchanged.
TEST(Download, ABodyThatStallsFailsAndLeavesTheOlderFile) {
  MediaServer server;
  testing::TempDir dir;
  const fs::path target = dir / "clip.mp4";
  testing::write_file(target, "older file");
  platform::set_dialogs(std::make_unique<ChosenPath>(target));
  // Adds the server's CA to the download client's options so TLS to loopback succeeds.
  set_download_client_hook(
      [&](http::ClientOptions& options) { options.extra_ca_file = server.ca_file(); });
  AppHandle app(std::make_shared<NoEvents>(), std::make_shared<ManagedState>());
  DownloadRequest request{server.url("/stall"), "clip.mp4", "Video", "r-1"};
  auto began = std::chrono::steady_clock::now();
  auto result = download_media(app, request, {.connect = 30s, .read = 1s});
  auto took = std::chrono::steady_clock::now() - began;
  // Reset before any assertion, because a failing ASSERT returns early and would leave both
  // installed for later tests.
  set_download_client_hook(nullptr);
  platform::set_dialogs(nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Failed to read downloaded data: "))
      << result.error().message();
  // The bound of 1 s plus a scaled 1.4 s falls short of the server's scaled 2.5 s sleep, so the
  // failure must come from the read timeout, not from the body ending.
  EXPECT_LT(took, 1s + testing::scaled(1400ms));
  EXPECT_EQ(testing::read_file(target), "older file");
  EXPECT_FALSE(fs::exists(partial_download_path(target)));
}

}  // namespace
}  // namespace qxr::video
