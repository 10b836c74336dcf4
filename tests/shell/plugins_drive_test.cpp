// The plug-ins behind the page's grant, called through qxr-drive as window
// "main" on the application's own page: the grant's refusals, the
// file-system and opener scopes, and the commands that need a window.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include "fixtures/drive.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"

namespace qxr::testing {
namespace {

namespace fs = std::filesystem;

// A user's home with Downloads, Documents, a roaming data folder and a
// folder outside every scope, and the driver options that make it theirs.
struct Home {
  // The fixture's root; every folder and file the tests use lives under it, including the home
  // handed to the driver.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path downloads = home / "Downloads";
  fs::path documents = home / "Documents";
  // Passed as XDG_DATA_HOME, so the DATA base folder resolves here; the file-system scope grants
  // nothing in it.
  fs::path roaming = home / ".local" / "share";
  // Lies outside every scope; the links planted in Downloads lead here, so an escape would show up
  // as a change under this folder.
  fs::path outside = dir / "outside";
  // Passed with --opener-log; each URL the opener opens and each file it reveals adds one line
  // here, and the tests read it to see what really happened.
  fs::path opened = dir / "opened.txt";

  // Builds a tree that holds one link of each kind the scope checks must see through: a folder
  // link out, a file link out, a link from one granted folder into the other, and a hidden link
  // that leads back inside.
  Home() {
    // ".dir" is a hidden folder inside Downloads, and "deep" gives writes a nested target and lets
    // "deep/.." paths fold back into Downloads.
    for (const auto& d : {downloads / "deep", documents, roaming, outside, downloads / ".dir"})
      fs::create_directories(d);
    // The target of the escape attempts; its content is checked after the writes to show it was
    // never overwritten.
    write_file(outside / "secret.txt", "secret");
    write_file(downloads / "note.txt", "in downloads");
    // A folder link inside Downloads that leads out, so "link/f.txt" names a file in the outside
    // folder once the link is followed.
    fs::create_directory_symlink(outside, downloads / "link");
    // A file link whose own name is inside the scope while its target is not; reads and writes
    // through it must both be refused.
    fs::create_symlink(outside / "secret.txt", downloads / "planted.txt");
    // Leads from one granted folder into the other, so a write through it is allowed and lands in
    // Documents.
    fs::create_directory_symlink(documents, downloads / "to-documents");
    write_file(downloads / "sub" / "in.txt", "in sub");
    // A hidden name that leads back to a visible folder inside Downloads; used to show that the
    // hidden name on the given path is what gets refused.
    fs::create_directory_symlink(downloads / "sub", downloads / ".dotlink");
    ::mkfifo((downloads / "pipe").c_str(), 0600);
  }

  // Driver options that make this tree the user's: HOME, the config folder that holds
  // user-dirs.dirs, and the data folder, plus any caller arguments.
  DriveOptions options(std::vector<std::string> args = {}) const {
    DriveOptions o;
    o.env = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"XDG_DATA_HOME", roaming.string()}};
    o.args = std::move(args);
    // The opener log flag is added after the caller's arguments, so every run records what it
    // opened, whichever arguments a test passes.
    o.args.insert(o.args.end(), {"--opener-log", opened.string()});
    return o;
  }
};

// Runs each call with its index as id and answers the replies by index.
std::vector<DriveReply> run(const Home& h, const std::vector<std::pair<std::string, Json>>& calls,
                            std::vector<std::string> args = {}) {
  // Each call's id is its index in calls, so replies can be matched back to calls by position.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < calls.size(); ++i)
    lines.push_back(call_line(calls[i].first, calls[i].second, Json(i)));
  // All the calls go through a single drive run, in order, against the same home.
  DriveResult result = drive(lines, h.options(std::move(args)));
  std::vector<DriveReply> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const DriveReply* r = result.reply(Json(i));
    // Filling in for a reply that never came keeps exactly one entry per call in call order, so
    // one lost reply fails its own row instead of shifting the checks of every later row.
    out.push_back(r ? *r : DriveReply{Json(i), Json{{"err", "no reply"}}});
  }
  return out;
}

// The exact refusal text expected when the grant leaves a command out.
std::string acl(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

TEST(PluginGrant, RefusesWhatTheGrantLeavesOutForEveryWindowAndOrigin) {
  Home h;
  struct Row {
    std::vector<std::string> args;
    std::string key;
    bool refused;
  };
  const std::vector<std::string> other_window = {"--window", "settings"};
  const std::vector<std::string> remote = {"--origin", "https://evil.example/"};
  // The first six keys are left out of the main window's grant; version and platform are granted
  // there, but the same keys are refused from another window or a remote origin, while the app's
  // own URL on the main window keeps the grant.
  const std::vector<Row> rows = {
      {{}, "plugin:fs|remove", true},
      {{}, "plugin:os|hostname", true},
      {{}, "plugin:window|set_title", true},
      {{}, "plugin:window|close", true},
      {{}, "plugin:window|toggle_maximize", true},
      {{}, "plugin:opener|open_path", true},
      {{}, "plugin:app|version", false},
      {{}, "plugin:os|platform", false},
      {other_window, "plugin:app|version", true},
      {other_window, "plugin:os|platform", true},
      {remote, "plugin:app|version", true},
      {remote, "plugin:fs|exists", true},
      {{"--origin", "qxr://localhost/index.html"}, "plugin:app|version", false},
  };
  // Each row is a separate drive run, so the window and origin flags of one row never carry over
  // to the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    // Every key gets the same path argument, even keys that ignore it; the refused remove names
    // Downloads/x, which never exists afterwards.
    auto reply = run(h, {{r.key, Json{{"path", (h.downloads / "x").string()}}}}, r.args)[0];
    if (r.refused) {
      EXPECT_EQ(reply.err(), acl(r.key));
    } else {
      EXPECT_TRUE(reply.ok()) << reply.err();
    }
  }
  // The program's own commands are never looked up, from any window.
  auto own = run(h, {{"is_msix_packaged", Json::object()}}, other_window)[0];
  // The program's own command is answered with the bare line, an id and ok false and no error text
  // at all, rather than the grant's refusal.
  EXPECT_EQ(own.line, (Json{{"id", 0}, {"ok", false}}));
  // Nothing the refused remove named was touched.
  EXPECT_TRUE(fs::exists(h.downloads / "x") == false);
}

TEST(PluginFs, WritesOnlyInsideDownloadsAndDocumentsAfterResolvingLinks) {
  Home h;
  // The prefix of every scope refusal; the full message ends with the path exactly as the page
  // gave it, not as it resolved.
  const std::string refused = "path not allowed by the file-system scope: ";
  struct Row {
    std::string path;
    bool allowed;
    fs::path lands;  // where an allowed write lands
  };
  const auto d = h.downloads;
  // Allowed rows include a "deep/.." path that folds back into Downloads and a link into
  // Documents; refused rows are an escape by "..", a folder link out, a file link out, hidden
  // names, the data folder and a relative path.
  const std::vector<Row> rows = {
      {(d / "a.txt").string(), true, d / "a.txt"},
      {(d / "deep" / "b.txt").string(), true, d / "deep" / "b.txt"},
      {(d / "deep" / ".." / "c.txt").string(), true, d / "c.txt"},
      {(h.documents / "d.txt").string(), true, h.documents / "d.txt"},
      {(d / "to-documents" / "e.txt").string(), true, h.documents / "e.txt"},
      {(d / ".." / "escaped.txt").string(), false, {}},
      {(d / "link" / "f.txt").string(), false, {}},
      {(d / "planted.txt").string(), false, {}},
      {(d / ".hidden.txt").string(), false, {}},
      {(d / ".dir" / "g.txt").string(), false, {}},
      {(h.roaming / "QuorvellaAI" / "h.txt").string(), false, {}},
      {(h.roaming / "h.txt").string(), false, {}},
      {"Downloads/relative.txt", false, {}},
  };
  // All the writes run in one drive run, so later rows see the files earlier rows made.
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& r : rows)
    calls.push_back({"plugin:fs|write_text_file", Json{{"path", r.path}, {"data", "written"}}});
  auto replies = run(h, calls);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    // An allowed write is checked where it lands after resolving, not at the name the page gave,
    // for example "deep/../c.txt" is read back as Downloads/c.txt.
    if (rows[i].allowed) {
      EXPECT_TRUE(replies[i].ok()) << replies[i].err();
      EXPECT_EQ(read_file(rows[i].lands), "written");
    } else if (rows[i].path.starts_with("/")) {
      EXPECT_EQ(replies[i].err(), refused + rows[i].path);
    } else {
      EXPECT_EQ(replies[i].err(), "path must be absolute: " + rows[i].path);
    }
  }
  // Nothing was written outside the scopes.
  EXPECT_EQ(read_file(h.outside / "secret.txt"), "secret");
  // Each refused write is checked at the place it would have reached had it been followed: through
  // the link, above home, in the data folder and in the hidden folder.
  EXPECT_FALSE(fs::exists(h.outside / "f.txt"));
  EXPECT_FALSE(fs::exists(h.home / "escaped.txt"));
  EXPECT_FALSE(fs::exists(h.roaming / "h.txt"));
  EXPECT_FALSE(fs::exists(d / ".dir" / "g.txt"));
}

// A special folder set to the home folder itself (how user-dirs.dirs marks
// a folder the user removed), to a folder above it or to the root, by any
// spelling or link, grants nothing: its pattern matches no path, while the
// other folder keeps its grant.
TEST(PluginFs, AFolderSetToTheHomeFolderOrAboveItGrantsNothing) {
  Home h;
  const std::string refused = "path not allowed by the file-system scope: ";
  struct Row {
    std::string user_dirs;
    fs::path granted;  // the folder that keeps its grant
    std::string gone;  // the variable of the folder set to home or above
    fs::path lands;    // where that folder resolves to
  };
  // A link from inside home to the root, so a folder can reach "/" by a spelling that never writes
  // "/" itself.
  fs::create_directory_symlink("/", h.home / "rootlink");
  // Kept unchanged in the rows that switch off Downloads, so Documents keeps its grant there.
  const std::string documents_kept = "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  // Each row points one folder at home, the root or a folder above home, by a different spelling
  // or through a link; granted is the other folder, which must still accept writes, and lands is
  // where the switched-off folder resolves to.
  const std::vector<Row> rows = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", h.downloads, "DOCUMENT", h.home},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", h.downloads, "DOCUMENT", h.home},
      {"XDG_DOCUMENTS_DIR=\"" + h.home.string() + "/\"\n", h.downloads, "DOCUMENT", h.home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n" + documents_kept, h.documents, "DOWNLOAD", h.home},
      {"XDG_DOWNLOAD_DIR=\"/\"\n" + documents_kept, h.documents, "DOWNLOAD", "/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/rootlink\"\n" + documents_kept, h.documents, "DOWNLOAD", "/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/..\"\n" + documents_kept, h.documents, "DOWNLOAD",
       h.home.parent_path()},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads/../../..\"\n" + documents_kept, h.documents, "DOWNLOAD",
       h.home.parent_path().parent_path()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user_dirs);
    // Written under home/.config, which the options set as XDG_CONFIG_HOME, so the driver reads
    // this row's folders.
    write_file(h.home / ".config" / "user-dirs.dirs", r.user_dirs);
    // home/bin/ls named from the folder that is switched off
    const std::string relative_ls = (h.home / "bin" / "ls").lexically_relative(r.lands).string();
    // Leftovers from the previous row are removed, so each row starts with the same tree and a
    // file made by a wrongly allowed call cannot hide behind an earlier one.
    for (const char* name : {"bin", "Pictures", "top.txt", "made"}) fs::remove_all(h.home / name);
    fs::create_directories(h.home / "bin");
    fs::create_directories(h.home / "Pictures");
    write_file(h.home / "Pictures" / "photo.txt", "photo");
    const fs::path ls = h.home / "bin" / "ls";
    const fs::path photo = h.home / "Pictures" / "photo.txt";
    // Reads, writes, an exists and a mkdir aimed at home and the folders under it, one write to
    // the folder that keeps its grant, and two paths clearly outside, all in one drive run.
    auto replies =
        run(h, {
                   {"plugin:fs|write_text_file", Json{{"path", photo.string()}, {"data", "x"}}},
                   {"plugin:fs|write_file", Json{{"path", ls.string()}, {"data", {35, 33}}}},
                   {"plugin:fs|write_text_file",
                    Json{{"path", (h.home / "top.txt").string()}, {"data", "x"}}},
                   {"plugin:fs|write_text_file",
                    Json{{"path", relative_ls}, {"data", "x"}, {"options", {{"baseDir", r.gone}}}}},
                   {"plugin:fs|read_text_file", Json{{"path", photo.string()}}},
                   {"plugin:fs|exists", Json{{"path", photo.string()}}},
                   {"plugin:fs|mkdir", Json{{"path", (h.home / "made").string()}}},
                   {"plugin:fs|write_text_file",
                    Json{{"path", (r.granted / "kept.txt").string()}, {"data", "kept"}}},
                   {"plugin:fs|read_text_file", Json{{"path", "/etc/hostname"}}},
                   {"plugin:fs|exists", Json{{"path", (h.outside / "secret.txt").string()}}},
                   {"plugin:fs|read_text_file",
                    Json{{"path", "bin/ls"}, {"options", {{"baseDir", r.gone}}}}},
               });
    // Every call aimed at home is refused, by an absolute path or relative to the switched-off
    // folder, because that folder's pattern now matches no path at all.
    EXPECT_EQ(replies[0].err(), refused + photo.string());
    EXPECT_EQ(replies[1].err(), refused + ls.string());
    EXPECT_EQ(replies[2].err(), refused + (h.home / "top.txt").string());
    EXPECT_EQ(replies[3].err(), refused + relative_ls);
    EXPECT_EQ(replies[4].err(), refused + photo.string());
    EXPECT_EQ(replies[5].err(), refused + photo.string());
    EXPECT_EQ(replies[6].err(), refused + (h.home / "made").string());
    // The folder that was not switched off still takes writes, so the refusals above come from the
    // one bad entry and not from a broken configuration.
    EXPECT_TRUE(replies[7].ok()) << replies[7].err();
    EXPECT_EQ(replies[8].err(), refused + "/etc/hostname");
    EXPECT_EQ(replies[9].err(), refused + (h.outside / "secret.txt").string());
    EXPECT_EQ(replies[10].err(), refused + "bin/ls");
    // The files on disk are checked too: the photo keeps its content and nothing new exists in
    // home.
    EXPECT_EQ(read_file(photo), "photo");
    EXPECT_FALSE(fs::exists(ls));
    EXPECT_FALSE(fs::exists(h.home / "top.txt"));
    EXPECT_FALSE(fs::exists(h.home / "made"));
    EXPECT_EQ(read_file(r.granted / "kept.txt"), "kept");
  }
}

TEST(PluginFs, ReadsMakesFoldersAndWritesThroughHandlesInsideTheScope) {
  Home h;
  const auto d = h.downloads;
  auto replies =
      run(h, {
                 {"plugin:fs|read_text_file", Json{{"path", (d / "note.txt").string()}}},
                 {"plugin:fs|read_text_file", Json{{"path", (d / "planted.txt").string()}}},
                 {"plugin:fs|exists", Json{{"path", (d / "note.txt").string()}}},
                 {"plugin:fs|exists", Json{{"path", (d / "none").string()}}},
                 {"plugin:fs|exists", Json{{"path", (h.outside / "secret.txt").string()}}},
                 {"plugin:fs|mkdir",
                  Json{{"path", (d / "x" / "y").string()}, {"options", {{"recursive", true}}}}},
                 {"plugin:fs|mkdir", Json{{"path", (d / "link" / "z").string()}}},
                 {"plugin:fs|write_file", Json{{"path", "bin.dat"},
                                               {"data", {0, 1, 255}},
                                               {"options", {{"baseDir", "DOCUMENT"}}}}},
                 {"plugin:fs|write_file",
                  Json{{"path", "x.dat"}, {"data", {1}}, {"options", {{"baseDir", "DATA"}}}}},
             });
  // An ordinary file inside Downloads reads back its content.
  EXPECT_EQ(replies[0].value(), "in downloads");
  // The file link out is refused for reading as well as writing, because it is judged where it
  // leads.
  EXPECT_EQ(replies[1].err(),
            "path not allowed by the file-system scope: " + (d / "planted.txt").string());
  EXPECT_EQ(replies[2].value(), true);
  // A missing name inside the scope answers false rather than an error.
  EXPECT_EQ(replies[3].value(), false);
  // exists on a path outside the scope is refused rather than answered, so it cannot tell the page
  // whether that file is there.
  EXPECT_EQ(replies[4].err(),
            "path not allowed by the file-system scope: " + (h.outside / "secret.txt").string());
  EXPECT_TRUE(replies[5].ok()) << replies[5].err();
  EXPECT_TRUE(fs::is_directory(d / "x" / "y"));
  // A mkdir through the folder link out is refused, and the next check shows nothing was made at
  // its target.
  EXPECT_EQ(replies[6].err(),
            "path not allowed by the file-system scope: " + (d / "link" / "z").string());
  EXPECT_FALSE(fs::exists(h.outside / "z"));
  // A relative path with baseDir DOCUMENT resolves into Documents and is allowed there.
  EXPECT_TRUE(replies[7].ok()) << replies[7].err();
  EXPECT_EQ(read_file(h.documents / "bin.dat"), std::string("\0\1\xff", 3));
  // The DATA base folder is outside the scope; the refusal names the relative path as the page
  // gave it.
  EXPECT_EQ(replies[8].err(), "path not allowed by the file-system scope: x.dat");

  // A handle from open takes writes until resources close releases it.
  DriveProcess p(h.options());
  p.send(call_line(
      "plugin:fs|open",
      Json{{"path", (d / "handle.bin").string()}, {"options", {{"write", true}, {"create", true}}}},
      Json(1)));
  ASSERT_TRUE(p.wait_replies(1));
  // The reply to open is the resource id, a number the following calls pass back as rid.
  const Json rid = p.so_far().reply(Json(1))->value();
  ASSERT_TRUE(rid.is_number()) << p.so_far().out;
  p.send(call_line("plugin:fs|write", Json{{"rid", rid}, {"data", {104, 105}}}, Json(2)));
  ASSERT_TRUE(p.wait_replies(2));
  p.send(call_line("plugin:resources|close", Json{{"rid", rid}}, Json(3)));
  ASSERT_TRUE(p.wait_replies(3));
  p.send(call_line("plugin:fs|write", Json{{"rid", rid}, {"data", {1}}}, Json(4)));
  auto out = p.wait();
  // The write answers the number of bytes written, two here.
  EXPECT_EQ(out.reply(Json(2))->value(), 2);
  EXPECT_TRUE(out.reply(Json(3))->ok());
  // After close the id is no longer known, so the write that follows fails and names the id in its
  // message.
  EXPECT_EQ(out.reply(Json(4))->err(), "resource id " + rid.dump() + " is invalid");
  // The file holds only the two bytes written before the handle was released.
  EXPECT_EQ(read_file(d / "handle.bin"), "hi");
}

// A NUL in a path or URL is refused by its command before anything reads
// the text, so the part before the NUL is never what gets checked or used.
TEST(PluginPaths, ANulInAPathIsRefusedBeforeTheScope) {
  Home h;
  // The text before the NUL names a new file inside Downloads, so a check that stopped reading at
  // the NUL would allow it.
  const std::string nul_name = (h.downloads / "sub" / "name").string() + std::string("\0.txt", 5);
  // The text before the NUL names a system file outside every scope.
  const std::string nul_outside = "/etc/passwd" + std::string("\0", 1);
  // The text before the NUL names an existing file inside the scope, which would be read, shown or
  // revealed if the NUL were ignored.
  const std::string nul_note = (h.downloads / "note.txt").string() + std::string("\0x", 2);
  struct Row {
    std::string key;
    Json args;
    std::string arg;  // the argument the refusal names
  };
  // Every command that takes a path or URL, from fs, image, opener and dialog, each given a NUL in
  // the argument it names.
  const std::vector<Row> rows = {
      {"plugin:fs|write_text_file", Json{{"path", nul_name}, {"data", "x"}}, "path"},
      {"plugin:fs|write_file", Json{{"path", nul_name}, {"data", {1}}}, "path"},
      {"plugin:fs|exists", Json{{"path", nul_name}}, "path"},
      {"plugin:fs|mkdir", Json{{"path", nul_name}}, "path"},
      {"plugin:fs|open", Json{{"path", nul_name}, {"options", {{"create", true}}}}, "path"},
      {"plugin:fs|read_text_file", Json{{"path", nul_note}}, "path"},
      {"plugin:fs|read_text_file", Json{{"path", nul_outside}}, "path"},
      {"plugin:fs|write_text_file",
       Json{{"path", std::string("sub/name\0.txt", 13)},
            {"data", "x"},
            {"options", {{"baseDir", "DOWNLOAD"}}}},
       "path"},
      {"plugin:image|from_path", Json{{"path", nul_note}}, "path"},
      {"plugin:opener|reveal_item_in_dir", Json{{"path", nul_note}}, "path"},
      {"plugin:opener|reveal_item_in_dir", Json{{"paths", {nul_note}}}, "paths"},
      {"plugin:opener|open_url", Json{{"url", "https://example.com/" + std::string("\0", 1)}},
       "url"},
      {"plugin:dialog|open", Json{{"defaultPath", nul_note}}, "defaultPath"},
      {"plugin:dialog|save", Json{{"defaultPath", nul_note}}, "defaultPath"},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& r : rows) calls.push_back({r.key, r.args});
  // The dialog pick is given so that the dialog commands would have an answer to return if they
  // got past the NUL check.
  auto replies = run(h, calls, {"--dialog-pick", "/picked/one"});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].key + " " + json::compact(rows[i].args));
    // The message names the argument that holds the NUL and the command, and is the same for every
    // row.
    EXPECT_EQ(replies[i].err(), "invalid args `" + rows[i].arg + "` for command `" + rows[i].key +
                                    "`: it contains a NUL character");
  }
  // No row created the file named by the text before the NUL; the next check shows sub still holds
  // only in.txt.
  EXPECT_FALSE(fs::exists(h.downloads / "sub" / "name"));
  EXPECT_EQ(std::count_if(fs::directory_iterator(h.downloads / "sub"), fs::directory_iterator(),
                          [](const auto&) { return true; }),
            1);
  // The opener log stays empty: neither the URL nor the revealed paths reached the opener.
  EXPECT_TRUE(read_file(h.opened).empty()) << "nothing was opened or revealed";
}

// With `requireLiteralLeadingDot`, a hidden name on the path as the page
// gave it is out of scope even when the link it names leads back inside.
TEST(PluginPaths, AHiddenNameOnTheGivenPathIsOutOfScope) {
  Home h;
  const auto d = h.downloads;
  // A hidden name on the path that leads to the visible sub folder, where in.txt already exists.
  const std::string hidden = (d / ".dotlink").string();
  // Every command that checks a scope is tried through the hidden link, then the same file is read
  // and revealed by its visible path.
  auto replies = run(
      h, {
             {"plugin:fs|write_text_file", Json{{"path", hidden + "/new.txt"}, {"data", "x"}}},
             {"plugin:fs|read_text_file", Json{{"path", hidden + "/in.txt"}}},
             {"plugin:fs|exists", Json{{"path", hidden + "/in.txt"}}},
             {"plugin:fs|mkdir", Json{{"path", hidden + "/made"}}},
             {"plugin:fs|write_text_file", Json{{"path", ".dotlink/rel.txt"},
                                                {"data", "x"},
                                                {"options", {{"baseDir", "DOWNLOAD"}}}}},
             {"plugin:image|from_path", Json{{"path", hidden + "/in.txt"}}},
             {"plugin:opener|reveal_item_in_dir", Json{{"path", hidden + "/in.txt"}}},
             {"plugin:fs|read_text_file", Json{{"path", (d / "sub" / "in.txt").string()}}},
             {"plugin:opener|reveal_item_in_dir", Json{{"path", (d / "sub" / "in.txt").string()}}},
         });
  const std::string fs_refused = "path not allowed by the file-system scope: ";
  EXPECT_EQ(replies[0].err(), fs_refused + hidden + "/new.txt");
  EXPECT_EQ(replies[1].err(), fs_refused + hidden + "/in.txt");
  EXPECT_EQ(replies[2].err(), fs_refused + hidden + "/in.txt");
  EXPECT_EQ(replies[3].err(), fs_refused + hidden + "/made");
  EXPECT_EQ(replies[4].err(), fs_refused + ".dotlink/rel.txt");
  EXPECT_EQ(replies[5].err(), fs_refused + hidden + "/in.txt");
  // The opener has its own scope and its own refusal text, and it applies the same hidden-name
  // rule.
  EXPECT_EQ(replies[6].err(), "path not allowed by the opener's scope: " + hidden + "/in.txt");
  // The same file reached by its visible path is read, so the refusals come from the hidden name
  // and not from the target.
  EXPECT_EQ(replies[7].value(), "in sub");
  EXPECT_TRUE(replies[8].ok()) << replies[8].err();
  // None of the writes or the mkdir made through the hidden link landed in the folder it leads to.
  for (const char* name : {"new.txt", "made", "rel.txt"})
    EXPECT_FALSE(fs::exists(d / "sub" / name));
  // The only line in the log is the reveal made through the visible path.
  EXPECT_EQ(read_file(h.opened), "show " + (d / "sub" / "in.txt").string() + "\n");
}

// Created files and folders carry permission bits only; reads and writes
// open regular files only and never wait on a FIFO; a name the system
// cannot hold fails with the system's own reason.
TEST(PluginFs, CreatesPlainModesOpensOnlyRegularFilesAndSaysWhyANameFails) {
  Home h;
  const auto d = h.downloads;
  // umask can only be read by setting it, so it is set to zero and put back at once; the saved
  // mask gives the bits the created files should end up with.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string pipe = (d / "pipe").string();
  // A single name of 256 characters, one more than the usual name limit on Linux file systems, so
  // the system itself refuses it.
  const std::string long_name = (d / std::string(256, 'n')).string();
  auto replies = run(
      h,
      {
          {"plugin:fs|write_file",
           Json{{"path", (d / "w.bin").string()}, {"data", {1}}, {"options", {{"mode", 06777}}}}},
          {"plugin:fs|write_text_file",
           Json{{"path", (d / "t.txt").string()}, {"data", "x"}, {"options", {{"mode", 04755}}}}},
          {"plugin:fs|open",
           Json{{"path", (d / "o.bin").string()},
                {"options", {{"write", true}, {"create", true}, {"mode", 06777}}}}},
          {"plugin:fs|mkdir", Json{{"path", (d / "m").string()}, {"options", {{"mode", 07777}}}}},
          {"plugin:fs|read_text_file", Json{{"path", pipe}}},
          {"plugin:fs|write_text_file", Json{{"path", pipe}, {"data", "x"}}},
          {"plugin:fs|open", Json{{"path", pipe}}},
          {"plugin:image|from_path", Json{{"path", pipe}}},
          {"plugin:fs|read_text_file", Json{{"path", (d / "deep").string()}}},
          {"plugin:fs|write_text_file", Json{{"path", long_name}, {"data", "x"}}},
          {"plugin:fs|mkdir", Json{{"path", long_name}}},
          {"plugin:fs|exists", Json{{"path", long_name}}},
      });
  struct Made {
    std::size_t reply;
    fs::path path;
    mode_t bits;
  };
  // The special bits are dropped before the umask applies, for example 06777 becomes 0777, and
  // with a mask of 022 the file ends with 0755.
  for (const Made& m : {Made{0, d / "w.bin", 0777}, Made{1, d / "t.txt", 0755},
                        Made{2, d / "o.bin", 0777}, Made{3, d / "m", 0777}}) {
    SCOPED_TRACE(m.path.string());
    EXPECT_TRUE(replies[m.reply].ok()) << replies[m.reply].err();
    struct stat st {};
    ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.bits & ~mask);
  }
  // Each of the four calls on the FIFO is refused and names what the path is; opening a FIFO would
  // otherwise block until the other end is opened.
  for (std::size_t i : {4, 5, 6, 7}) {
    SCOPED_TRACE(i);
    EXPECT_THAT(replies[i].err(), ::testing::HasSubstr(pipe + ": not a regular file (a FIFO)"));
  }
  // A folder is refused the same way, with "a folder" as the kind.
  EXPECT_THAT(replies[8].err(),
              ::testing::HasSubstr((d / "deep").string() + ": not a regular file (a folder)"));
  // A write and a mkdir on the over-long name report the system's own error text.
  for (std::size_t i : {9, 10}) {
    SCOPED_TRACE(i);
    EXPECT_THAT(replies[i].err(), ::testing::HasSubstr("File name too long (os error 36)"));
  }
  // exists on the over-long name answers false instead of failing.
  EXPECT_EQ(replies[11].value(), false);
}

// A folder on the path that becomes a link out between the scope check and
// the look-up is never followed: exists answers only for names inside the
// scope, however the swaps fall.
TEST(PluginFs, ExistsNeverFollowsALinkSwappedIntoThePath) {
  Home h;
  const fs::path swapped = h.downloads / "swap";
  // The link out starts here and is swapped with the real folder in Downloads again and again.
  const fs::path parked = h.dir / "parked";  // a link out, swapped in and out
  fs::create_directory(swapped);
  fs::create_directory_symlink(h.outside, parked);
  // The probe only names an existing file while the link sits in Downloads, so any true answer
  // means the link was followed.
  const Json probe{{"path", (swapped / "secret.txt").string()}};  // only outside has it

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // RENAME_EXCHANGE swaps the two names atomically, so at every instant swap is either the real
  // folder or the link out, never absent.
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  DriveProcess p(h.options());
  // Calls are sent until 3000 have gone out or 1500 ms have passed, whichever comes first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  constexpr std::size_t kBatch = 100, kMost = 3000;
  std::size_t sent = 0;
  // Each batch of 100 is sent and its replies awaited before the next, so calls keep meeting the
  // swaps while they run.
  while (sent < kMost && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < kBatch; ++i, ++sent)
      ASSERT_TRUE(p.send(call_line("plugin:fs|exists", probe, Json(sent))));
    ASSERT_TRUE(p.wait_replies(sent, scaled(std::chrono::seconds(10))));
  }
  stop = true;
  swapper.join();
  auto out = p.wait();
  std::size_t answered_true = 0, answered_false = 0;
  for (const auto& r : out.replies) {
    // Only successful replies are counted; a refused call counts as neither true nor false.
    if (r.ok()) ++(r.value() == true ? answered_true : answered_false);
  }
  EXPECT_EQ(out.replies.size(), sent);
  // Not one call may answer true, whatever the order in which the check and the look-up met the
  // swaps.
  EXPECT_EQ(answered_true, 0u) << "of " << sent << " calls, these followed the link";
  // At least one call must have answered false, showing a check did run while the real folder
  // stood in place.
  EXPECT_GT(answered_false, 0u) << "no call was judged while the folder stood there";
  EXPECT_GT(swaps.load(), 0);
}

TEST(PluginOpener, OpensOnlyItsUrlPatternsAndRevealsExistingVisibleFiles) {
  Home h;
  struct Row {
    std::string url;
    bool opened;
  };
  // The http, https, mailto and tel schemes are opened, an upper-case scheme and host among them;
  // file, javascript, ftp, a custom scheme and text that is not a URL are refused.
  const std::vector<Row> rows = {
      {"https://example.com/a?b", true},    {"http://localhost:8080/", true},
      {"mailto:someone@example.com", true}, {"tel:+15550100", true},
      {"HTTPS://EXAMPLE.com/", true},       {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"ftp://example.com/", false},
      {"quorvella://callback", false},      {"not a url", false},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& r : rows) calls.push_back({"plugin:opener|open_url", Json{{"url", r.url}}});
  // Asking to open with a named program is refused whatever the URL.
  calls.push_back({"plugin:opener|open_url", Json{{"url", "https://x.example/"}, {"with", "sh"}}});
  calls.push_back(
      {"plugin:opener|reveal_item_in_dir", Json{{"path", (h.downloads / "note.txt").string()}}});
  // Revealing a hidden folder is refused by the opener's scope.
  calls.push_back(
      {"plugin:opener|reveal_item_in_dir", Json{{"path", (h.downloads / ".dir").string()}}});
  // A missing file inside the scope passes the scope check and then fails to reveal.
  calls.push_back(
      {"plugin:opener|reveal_item_in_dir", Json{{"path", (h.downloads / "none").string()}}});
  auto replies = run(h, calls);
  std::string expected_log;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].url);
    if (rows[i].opened) {
      EXPECT_TRUE(replies[i].ok()) << replies[i].err();
    } else {
      EXPECT_EQ(replies[i].err(), "URL not allowed by the opener's scope: " + rows[i].url);
    }
  }
  const std::size_t n = rows.size();
  EXPECT_EQ(replies[n].err(), "opening with a named program is not supported: sh");
  EXPECT_TRUE(replies[n + 1].ok()) << replies[n + 1].err();
  EXPECT_EQ(replies[n + 2].err(),
            "path not allowed by the opener's scope: " + (h.downloads / ".dir").string());
  EXPECT_TRUE(replies[n + 3].err().starts_with("failed to reveal ")) << replies[n + 3].err();
  // The opened URLs in their parsed form, and the one revealed file.
  const std::string log = read_file(h.opened);
  for (const char* line :
       {"open https://example.com/a?b\n", "open http://localhost:8080/\n",
        "open mailto:someone@example.com\n", "open tel:+15550100\n", "open https://example.com/\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  EXPECT_NE(log.find("show " + (h.downloads / "note.txt").string() + "\n"), std::string::npos);
  // Six lines in all, five opens and one reveal, so no refused call wrote to the log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

// Outside the file-system scope, reveal answers one refusal whether the
// path names a file, a folder, an unreadable file or nothing at all, so the
// page cannot learn what exists there; inside it, a missing file is still
// reported as missing.
TEST(PluginOpener, RevealAnswersTheSameOutsideTheScopeWhetherAPathExistsOrNot) {
  Home h;
  // A file with no permissions, so a check that read it would fail differently from one on a
  // missing file.
  fs::create_directory(h.outside / "locked");
  write_file(h.outside / "locked" / "shadow", "x");
  fs::permissions(h.outside / "locked" / "shadow", fs::perms::none);
  // Existing files, missing ones, an unreadable one, a folder, a missing home folder, paths
  // through the link out and system files: each must get the same answer.
  const std::vector<std::string> outside = {
      (h.outside / "secret.txt").string(),
      (h.outside / "no-such-file").string(),
      (h.outside / "locked" / "shadow").string(),
      (h.outside / "no-such-folder" / "x").string(),
      h.outside.string(),
      (h.home / "Pictures").string(),
      (h.downloads / "link" / "secret.txt").string(),
      (h.downloads / "link" / "none.txt").string(),
      "/etc/passwd",
      "/etc/no-such-file-of-qxr",
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& p : outside)
    calls.push_back({"plugin:opener|reveal_item_in_dir", Json{{"path", p}}});
  // A list with one path inside and one outside is refused as a whole, naming the outside path,
  // and nothing in it is revealed.
  calls.push_back(
      {"plugin:opener|reveal_item_in_dir",
       Json{{"paths", Json::array({(h.downloads / "note.txt").string(), outside[1]})}}});
  // Inside the scope a missing file is still reported with the system's error.
  calls.push_back(
      {"plugin:opener|reveal_item_in_dir", Json{{"path", (h.downloads / "none.txt").string()}}});
  auto replies = run(h, calls);
  for (std::size_t i = 0; i < outside.size(); ++i) {
    SCOPED_TRACE(outside[i]);
    EXPECT_EQ(replies[i].err(), "path not allowed by the opener's scope: " + outside[i]);
  }
  const std::size_t n = outside.size();
  EXPECT_EQ(replies[n].err(), "path not allowed by the opener's scope: " + outside[1]);
  EXPECT_THAT(replies[n + 1].err(), ::testing::HasSubstr("No such file or directory"));
  // The log is empty, so not even the inside path of the mixed list was revealed.
  EXPECT_TRUE(read_file(h.opened).empty()) << read_file(h.opened);
}

// Page input that once threw out of a command (and so ended the process)
// is answered with an error, and the process goes on answering.
TEST(PluginInput, NoPageInputEndsTheProcess) {
  Home h;
  const auto d = h.downloads;
  // Grows by 200-character folders until the whole path is over twice PATH_MAX.
  std::string over_path_max = d.string();
  // Folders above it past PATH_MAX too, so no call can reach the last one.
  while (over_path_max.size() <= 2 * PATH_MAX) over_path_max += "/" + std::string(200, 'p');
  // A single 300-character name, over the system's name limit.
  const std::string long_name = (d / std::string(300, 'n')).string();
  struct Row {
    std::string key;
    Json args;
    std::string error;  // a part of the answer
  };
  // Over-long names and paths, filters with the wrong types, and an image whose stated size cannot
  // match its data.
  const std::vector<Row> rows = {
      {"plugin:fs|mkdir", Json{{"path", long_name}, {"options", {{"recursive", true}}}},
       "File name too long (os error 36)"},
      {"plugin:fs|mkdir",
       Json{{"path", (d / "a" / std::string(300, 'n') / "b").string()},
            {"options", {{"recursive", true}}}},
       "File name too long (os error 36)"},
      {"plugin:fs|mkdir", Json{{"path", over_path_max}, {"options", {{"recursive", true}}}},
       "File name too long (os error 36)"},
      {"plugin:fs|write_text_file", Json{{"path", over_path_max}, {"data", "x"}},
       "File name too long (os error 36)"},
      {"plugin:dialog|open",
       Json{{"filters", Json::array({Json{{"name", 5}, {"extensions", Json::array({"txt"})}}})}},
       "invalid args `filters` for command `plugin:dialog|open`"},
      {"plugin:dialog|save",
       Json{{"filters", Json::array({Json{{"name", "Text"}, {"extensions", 7}}})}},
       "invalid args `filters` for command `plugin:dialog|save`"},
      {"plugin:image|new",
       Json{{"rgba", Json::array()}, {"width", 2147483648u}, {"height", 2147483648u}},
       "image data does not match its size"},
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size(); ++i)
    lines.push_back(call_line(rows[i].key, rows[i].args, Json(i)));
  // A last call after all the bad ones; its answer shows the process was still running and
  // answering.
  lines.push_back(call_line("plugin:app|version", Json::object(), Json("last")));
  DriveResult out = drive(lines, h.options({"--dialog-pick", (d / "picked").string()}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].key + " " + json::compact(rows[i].args).substr(0, 120));
    const DriveReply* r = out.reply(Json(i));
    ASSERT_NE(r, nullptr) << out.err;
    EXPECT_THAT(r->err(), ::testing::HasSubstr(rows[i].error));
  }
  const DriveReply* last = out.reply(Json("last"));
  ASSERT_NE(last, nullptr) << out.err;
  EXPECT_TRUE(last->ok()) << last->err();
  // The process exited normally, with code zero and no signal.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.signal, 0);
  // The error_code form of exists is used so that an over-long name gives an error code rather
  // than throwing.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(long_name, ec));
}

TEST(PluginShellCore, AnswersWithoutAWindowAndForPlatformGapsWithClearErrors) {
  Home h;
  // The two dialog picks and the yes answer are driver flags, so the dialog commands answer
  // without showing anything.
  auto replies =
      run(h,
          {
              {"plugin:window|title", Json::object()},
              {"plugin:window|internal_toggle_maximize", Json::object()},
              {"plugin:webview|set_webview_zoom", Json{{"value", 1.5}}},
              {"plugin:menu|new", Json::object()},
              {"plugin:tray|set_tooltip", Json::object()},
              {"plugin:path|resolve_directory", Json{{"directory", "DOWNLOAD"}}},
              {"plugin:path|resolve_directory", Json{{"directory", "APPDATA"}, {"path", "x/../y"}}},
              {"plugin:path|join", Json{{"paths", {"/a", "b/", "../c"}}}},
              {"plugin:path|basename", Json{{"path", "/a/b.txt"}, {"ext", ".txt"}}},
              {"plugin:path|extname", Json{{"path", "/a/b.tar.gz"}}},
              {"plugin:path|dirname", Json{{"path", "/"}}},
              {"plugin:os|family", Json::object()},
              {"plugin:deep-link|get_current", Json::object()},
              {"plugin:dialog|open", Json{{"multiple", true}}},
              {"plugin:dialog|save", Json::object()},
              {"plugin:dialog|confirm", Json{{"message", "Sure?"}}},
              {"plugin:app|name", Json::object()},
          },
          {"--dialog-pick", "/picked/one", "--dialog-pick", "file:///picked/two%20x",
           "--dialog-answer", "yes"});
  // The driver has no window, so commands that need one fail with a message naming the command.
  EXPECT_EQ(replies[0].err(), "plugin:window|title needs a window, and there is none");
  EXPECT_EQ(replies[1].err(),
            "plugin:window|internal_toggle_maximize needs a window, and there is none");
  EXPECT_EQ(replies[2].err(), "plugin:webview|set_webview_zoom needs a window, and there is none");
  // Menu and tray commands are answered as unavailable on this platform.
  EXPECT_EQ(replies[3].err(), "plugin:menu|new is not available on this platform");
  EXPECT_EQ(replies[4].err(), "plugin:tray|set_tooltip is not available on this platform");
  // DOWNLOAD resolves under the HOME the options set.
  EXPECT_EQ(replies[5].value(), h.downloads.string());
  // APPDATA resolves under XDG_DATA_HOME plus the application's folder, and "x/../y" is folded
  // into "y".
  EXPECT_EQ(replies[6].value(), (h.roaming / "com.quorvella.ai" / "y").string());
  // The parts join to "/a/b/../c", which is folded to "/a/c".
  EXPECT_EQ(replies[7].value(), "/a/c");
  // The given extension is stripped from the base name.
  EXPECT_EQ(replies[8].value(), "b");
  // Only the last extension is returned, without its dot.
  EXPECT_EQ(replies[9].value(), "gz");
  // The root has no parent, so dirname fails with an error rather than answering "/".
  EXPECT_EQ(replies[10].err(), "Couldn't get the parent directory of /");
  EXPECT_EQ(replies[11].value(), "unix");
  EXPECT_TRUE(replies[12].value().is_null());
  // The second pick is given as a file URL; it is answered as a plain path with "%20" decoded to a
  // space.
  EXPECT_EQ(replies[13].value(), (Json{"/picked/one", "/picked/two x"}));
  // save answers the first pick only.
  EXPECT_EQ(replies[14].value(), "/picked/one");
  EXPECT_EQ(replies[15].value(), true);
  EXPECT_EQ(replies[16].value(), "Quorvella AI");
}

}  // namespace
}  // namespace qxr::testing
