// The stored credential against the real Secret Service that scripts/test
// starts (gnome-keyring on a private session bus), and the legacy file in a
// temporary roaming folder.
#include "auth/persisted_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/fakes.h"
#include "auth/session_restore.h"
#include "core/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"
#include "platform/secret_store.h"

namespace qxr::auth {
namespace {

namespace fs = std::filesystem;
using testing::ScopedKnownFolders;
using testing::TempDir;

// Reads the credential item straight from the installed secret store, passing the credential name
// as both the target and the user, so tests see the raw stored blob rather than what the load path
// makes of it.
std::optional<std::string> stored_blob() {
  return platform::secret_store().read(kCredentialName, kCredentialName);
}

// Creates any missing parent folders first, so a legacy file can be planted in a roaming folder
// that does not exist yet; the bytes are written unchanged, with no newline added.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The output of a shell command.
std::string run(const std::string& command) {
  // An empty string comes back when popen fails, so a check that counts matches in the output then
  // fails instead of crashing.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class StoredCredential : public ::testing::Test {
 protected:
  void SetUp() override {
    // This fixture talks to the real Secret Service, which it finds only through the session bus
    // address in the environment.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/test";
    // Clearing before each test, and again in TearDown, keeps a session left in the shared keyring
    // by an earlier test out of this one.
    clear_persisted_auth();
  }
  void TearDown() override { clear_persisted_auth(); }

  // Dereferences the optional path; it is meant to be available because the known folders below
  // have been installed under the temporary directory.
  fs::path legacy() const { return *legacy_auth_file_path(); }

  // Declared before folders on purpose: members are built in declaration order, so dir exists when
  // folders takes its path, and folders is removed before the directory is.
  TempDir dir;
  ScopedKnownFolders folders{dir.path()};
};

TEST(PersistedAuthJson, WritesAllThreeKeysInOrderWithNullForAbsent) {
  // Absent optionals become JSON null, and the three keys always come in the same order, so the
  // stored blob can be compared byte for byte.
  EXPECT_EQ(*persisted_auth_json({"acc", std::nullopt, std::nullopt}),
            R"({"access_token":"acc","refresh_token":null,"auth_api_base_url":null})");
  // An empty access token is still written as a string, and the quote and newline in the refresh
  // token come out escaped as \" and \n.
  EXPECT_EQ(
      *persisted_auth_json({"", "r\"\n", "https://auth.example/"}),
      R"({"access_token":"","refresh_token":"r\"\n","auth_api_base_url":"https://auth.example/"})");
}

TEST(PersistedAuthJson, ReadsStrictly) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Readable means: a top-level object whose access_token is a string; refresh_token and
  // auth_api_base_url may be missing, null or a string; unknown keys and surrounding whitespace
  // are ignored; a repeated key, trailing text or any other type makes it unreadable.
  const std::vector<Case> cases = {
      {R"({"access_token":"a"})", true},
      {R"({"access_token":"a","refresh_token":null,"auth_api_base_url":null})", true},
      {R"( {"extra":[1,2],"access_token":"a","refresh_token":"r"} )", true},
      {"{\n  \"access_token\": \"a\"\n}\n", true},
      {R"({"refresh_token":"r"})", false},
      {R"({"access_token":null})", false},
      {R"({"access_token":5})", false},
      {R"({"access_token":"a","refresh_token":7})", false},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"access_token":"a"} x)", false},
      {R"(["access_token"])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_persisted_auth(c.text).ok(), c.readable) << c.text;
  // Keys may come in any order, and a missing refresh_token reads as nullopt rather than as an
  // empty string.
  auto extra = parse_persisted_auth(R"({"x":1,"auth_api_base_url":"u","access_token":"a"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->access_token, "a");
  EXPECT_EQ(extra->refresh_token, std::nullopt);
  EXPECT_EQ(extra->auth_api_base_url, "u");
}

TEST_F(StoredCredential, SavesLoadsOverwritesAndClears) {
  EXPECT_EQ(load_persisted_auth(), std::nullopt);

  ASSERT_TRUE(save_persisted_auth("access-1", "refresh-1", "https://auth.example"));
  EXPECT_EQ(
      stored_blob(),
      R"({"access_token":"access-1","refresh_token":"refresh-1","auth_api_base_url":"https://auth.example"})");
  auto first = load_persisted_auth();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->access_token, "access-1");
  EXPECT_EQ(first->refresh_token, "refresh-1");
  EXPECT_EQ(first->auth_api_base_url, "https://auth.example");

  // An empty access token with no refresh token still counts as a stored session: it is saved and
  // loaded back as such.
  ASSERT_TRUE(save_persisted_auth("", std::nullopt, std::nullopt));
  EXPECT_EQ(stored_blob(), R"({"access_token":"","refresh_token":null,"auth_api_base_url":null})");
  auto second = load_persisted_auth();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->access_token, "");
  EXPECT_EQ(second->refresh_token, std::nullopt);

  clear_persisted_auth();
  EXPECT_EQ(stored_blob(), std::nullopt);
  EXPECT_EQ(load_persisted_auth(), std::nullopt);
  // Clearing when nothing is stored must neither fail nor log anything.
  clear_persisted_auth();  // nothing stored: still silent
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // The next search starts one character past the last match, so overlapping matches are counted
  // too.
  for (auto i = haystack.find(needle); i != std::string::npos; i = haystack.find(needle, i + 1))
    ++n;
  return n;
}

TEST_F(StoredCredential, IsOneItemOfTheLoginKeyringNamedByTargetAndUser) {
  ASSERT_TRUE(save_persisted_auth("a", "r", std::nullopt));
  ASSERT_TRUE(save_persisted_auth("b", "r", std::nullopt));
  std::string found =
      run("secret-tool search --all target com.quorvella.ai/auth_tokens user "
          "com.quorvella.ai/auth_tokens 2>&1");
  // A second save must replace the item rather than add one beside it, so exactly one secret line
  // shows up.
  EXPECT_EQ(count(found, "secret = "), 1u) << "a save replaces the item: " << found;
  EXPECT_NE(found.find(R"(secret = {"access_token":"b","refresh_token":"r")"), std::string::npos)
      << found;
  std::string login_items =
      run("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
          "/org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get "
          "string:org.freedesktop.Secret.Collection string:Items 2>&1");
  // The login collection must hold this one item and nothing else, so the save creates no extra
  // item in it.
  EXPECT_EQ(count(login_items, "object path \"/org/freedesktop/secrets/collection/login/"), 1u)
      << login_items;
}

// Puts a credential item into the keyring's session collection, as an older
// version or another program may have left it beside the login keyring.
void store_in_session_collection(const std::string& blob) {
  // The blob is placed inside single quotes in the shell line, so it must not contain one; printf
  // %s pipes it in without a trailing newline.
  run("printf %s '" + blob +
      "' | secret-tool store --label=older --collection=session xdg:schema "
      "com.quorvella.ai.Credential target com.quorvella.ai/auth_tokens user "
      "com.quorvella.ai/auth_tokens 2>&1");
}

std::string all_items() {
  return run(
      "secret-tool search --all target com.quorvella.ai/auth_tokens user "
      "com.quorvella.ai/auth_tokens 2>&1");
}

TEST_F(StoredCredential, AWriteOrAClearReachesTheItemsOfEveryCollection) {
  store_in_session_collection(R"({"access_token":"older-elsewhere"})");
  // A load finds an item in any collection, not only in the login keyring.
  ASSERT_EQ(load_persisted_auth()->access_token, "older-elsewhere") << all_items();

  ASSERT_TRUE(save_persisted_auth("newer", std::nullopt, std::nullopt));
  EXPECT_EQ(load_persisted_auth()->access_token, "newer");
  // After a save, only one item remains across all collections, so the older item in the session
  // collection is gone as well.
  EXPECT_EQ(count(all_items(), "secret = "), 1u) << all_items();
  ASSERT_TRUE(save_persisted_auth("newest", std::nullopt, std::nullopt));
  EXPECT_EQ(load_persisted_auth()->access_token, "newest");

  store_in_session_collection(R"({"access_token":"older-again"})");
  // A clear also removes an item planted in another collection after the last save.
  clear_persisted_auth();
  EXPECT_EQ(load_persisted_auth(), std::nullopt);
  EXPECT_EQ(count(all_items(), "secret = "), 0u) << all_items();
}

TEST_F(StoredCredential, ChangesReachTheStoreInTheOrderTheyWereBegun) {
  auto& store = platform::secret_store();
  for (int round = 0; round < 3; ++round) {
    std::vector<platform::PendingStatus> pending;
    // All changes of a round are begun before any is waited on; round 0 ends with the remove, so
    // nothing should be stored, while rounds 1 and 2 end with a write, so for round 2 the store
    // holds "last2" and none of "w20" to "w24".
    for (int i = 0; i < 5; ++i)
      pending.push_back(store.begin_write(kCredentialName, kCredentialName,
                                          "w" + std::to_string(round) + std::to_string(i)));
    pending.push_back(store.begin_remove(kCredentialName, kCredentialName));
    if (round > 0)
      pending.push_back(
          store.begin_write(kCredentialName, kCredentialName, "last" + std::to_string(round)));
    // Every change must report success, including the remove.
    for (const auto& p : pending) EXPECT_TRUE(p.wait());
    EXPECT_EQ(stored_blob(),
              round > 0 ? std::optional("last" + std::to_string(round)) : std::nullopt);
  }
}

TEST_F(StoredCredential, TokensNeverLandInAPlainFile) {
  const std::string token = "plain-file-probe-7f3a9c";
  ASSERT_TRUE(save_persisted_auth(token, token + "-refresh", std::nullopt));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::error_code ec;
  // Walks the whole home folder, skipping folders it may not enter; an iteration error or a file
  // that is not a regular file is passed over, not treated as a failure.
  for (auto it = fs::recursive_directory_iterator(
           home, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The refresh token begins with the access token, so this one search covers both.
    EXPECT_EQ(bytes.find(token), std::string::npos) << it->path();
  }
}

// The bound is far above any session's record: the largest that fits is
// stored; one byte more is refused and removes the earlier session, so that
// none is restored in its place.
TEST_F(StoredCredential, StoresRecordsUpToTheBoundAndRemovesTheEarlierOneBeyondIt) {
  // The record with an empty access token is the fixed wrapper, 65 bytes; with the 65536-byte
  // bound that the expected message names, fits holds 65471 x's, and since an x needs no escaping
  // the blob comes to exactly the bound.
  const std::string empty = *persisted_auth_json({"", std::nullopt, std::nullopt});
  const std::string fits(kMaxCredentialBytes - empty.size(), 'x');
  ASSERT_TRUE(save_persisted_auth("earlier", "r", std::nullopt));
  ASSERT_TRUE(save_persisted_auth(fits, std::nullopt, std::nullopt));
  EXPECT_EQ(stored_blob()->size(), kMaxCredentialBytes);
  EXPECT_EQ(load_persisted_auth()->access_token, fits);

  // One more byte gives 65537, which the bound refuses; the save removes the earlier stored
  // record, so "earlier" cannot come back at the next start.
  auto refused = save_persisted_auth(fits + "y", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Auth blob too large for the Secret Service (65537 > 65536 bytes); the earlier stored "
            "session was removed: no session is restored at the next start");
  EXPECT_EQ(stored_blob(), std::nullopt);
  EXPECT_EQ(load_persisted_auth(), std::nullopt);
  // The removal succeeded, so no stored session has to be marked void.
  EXPECT_FALSE(stored_session_is_void()) << "nothing is stored, so nothing is set aside";
}

TEST_F(StoredCredential, PassesOverAnUnreadableBlobToTheLegacyFile) {
  // Each blob fails the strict read, so the load must go on to the legacy file instead of
  // returning a broken session.
  const std::vector<std::string> blobs = {
      "",
      "\xff\xfe{}",
      R"({"refresh_token":"r"})",
      R"({"access_token":"a","access_token":"b"})",
  };
  for (const auto& blob : blobs) {
    // A write that waits for the store's answer, storing the blob exactly as given.
    ASSERT_TRUE(platform::secret_store().write(kCredentialName, kCredentialName, blob));
    EXPECT_EQ(load_persisted_auth(), std::nullopt) << "no legacy file";
    write_file(legacy(), R"({"access_token":"from-file","refresh_token":"rf"})");
    auto loaded = load_persisted_auth();
    ASSERT_TRUE(loaded) << blob;
    EXPECT_EQ(loaded->access_token, "from-file");
    // A legacy file read after an unreadable blob is moved into the store, replacing that blob,
    // and the file is deleted.
    EXPECT_FALSE(fs::exists(legacy())) << "moved into the store";
    EXPECT_EQ(load_persisted_auth()->access_token, "from-file");
    // Clearing between blobs lets each round start with an empty store and no file.
    clear_persisted_auth();
  }
}

TEST_F(StoredCredential, MovesTheLegacyFileOnceAndOnlyWhenTheStoreHasNoSession) {
  write_file(legacy(), "{\n  \"access_token\": \"legacy\",\n  \"auth_api_base_url\": \"u\"\n}\n");
  auto moved = load_persisted_auth();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->access_token, "legacy");
  EXPECT_FALSE(fs::exists(legacy()));
  // The moved session is written in the store's own form: the file's whitespace is dropped and the
  // missing refresh_token is stored as null.
  EXPECT_EQ(stored_blob(),
            R"({"access_token":"legacy","refresh_token":null,"auth_api_base_url":"u"})");

  // A readable credential wins; the file is neither read nor deleted.
  write_file(legacy(), R"({"access_token":"other"})");
  EXPECT_EQ(load_persisted_auth()->access_token, "legacy");
  EXPECT_TRUE(fs::exists(legacy()));

  // Clearing removes both.
  clear_persisted_auth();
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(load_persisted_auth(), std::nullopt);
}

TEST_F(StoredCredential, ARestoreTakesTheReadBegunAheadOnceThenReadsAnew) {
  // wait() blocks until the store has answered, so the session is stored before the read ahead
  // begins.
  ASSERT_TRUE(begin_save_persisted_auth("ahead", "r1", "https://a.example").wait());
  auto session = std::make_shared<SharedAuthState>();
  auto state = std::make_shared<ManagedState>();
  state->manage(session);
  AppHandle app(nullptr, state);
  auto access = [&] { return session->read()->access_token; };

  read_stored_session_ahead();
  // A second call while a read is already under way starts no second one.
  read_stored_session_ahead();  // one read at a time
  restore_stored_session(app);
  EXPECT_EQ(access(), "ahead");
  EXPECT_EQ(session->read()->refresh_token, "r1");
  EXPECT_EQ(session->read()->auth_api_base_url, "https://a.example");

  // The read ahead is used once: a later restore sees the store as it is.
  ASSERT_TRUE(begin_save_persisted_auth("later", std::nullopt, std::nullopt).wait());
  // The read ahead is used up by the first restore, so this one reads the store again and sees
  // "later".
  restore_stored_session(app);
  EXPECT_EQ(access(), "later");

  // A read ahead of a legacy file's session moves it at the restore, not before.
  clear_persisted_auth();
  write_file(legacy(), R"({"access_token":"legacy"})");
  read_stored_session_ahead();
  restore_stored_session(app);
  EXPECT_EQ(access(), "legacy");
  // The move runs in the background, with the known folders this test put
  // in place: it ends before they go.
  ASSERT_TRUE(rt::wait_idle(testing::scaled(std::chrono::milliseconds(5000))));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(stored_blob(),
            R"({"access_token":"legacy","refresh_token":null,"auth_api_base_url":null})");
}

// A move whose write outlasted the store's limit: the store finished it,
// the file stayed. The next load (or restore) that finds the same session
// in both deletes the file; a file holding another session stays.
TEST(LegacyFileMove, AMoveAnsweredAfterTheLimitDeletesTheFileAtTheNextLoad) {
  TempDir dir;
  ScopedKnownFolders folders{dir.path()};
  testing::ScopedMemorySecretStore store;
  // Each write is carried out, but its answer arrives only after the 20 ms limit, so the load
  // treats the move as not confirmed.
  store->late_answers = true;
  const fs::path legacy = *legacy_auth_file_path();
  write_file(legacy, R"({"access_token":"slow","refresh_token":"r"})");
  auto first = load_persisted_auth();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->access_token, "slow");
  EXPECT_TRUE(fs::exists(legacy)) << "the store did not answer in time";
  // The late write did land: the store holds the session even though the file stayed.
  EXPECT_EQ(store->items.size(), 1u) << "but it holds the session";

  auto second = load_persisted_auth();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->access_token, "slow");
  // The store already holds the same session as the file, so the file is deleted without writing
  // again, which leaves writes at 1.
  EXPECT_FALSE(fs::exists(legacy)) << "found in both: moved";
  EXPECT_EQ(store->writes, 1);

  // The restore at start does the same.
  write_file(legacy, R"({"access_token":"slow","refresh_token":"r"})");
  auto session = std::make_shared<SharedAuthState>();
  auto state = std::make_shared<ManagedState>();
  state->manage(session);
  restore_stored_session(AppHandle(nullptr, state));
  EXPECT_EQ(session->read()->access_token, "slow");
  EXPECT_FALSE(fs::exists(legacy));

  // Another session in the file is not the one stored: it stays.
  write_file(legacy, R"({"access_token":"slow"})");
  EXPECT_EQ(load_persisted_auth()->access_token, "slow");
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(store->writes, 1);
}

TEST_F(StoredCredential, KeepsTheLegacyFileWhenTheStoreRefusesIt) {
  // A token of exactly bound bytes makes the record larger than the bound once the JSON wrapper is
  // added, so the store refuses it.
  const std::string big(kMaxCredentialBytes, 'z');
  const std::string content = R"({"access_token":")" + big + R"("})";
  write_file(legacy(), content);
  // Two loads stand for two starts: each time the session comes from the file, the move is
  // refused, and the file stays so that the next start can try again.
  for (int start = 0; start < 2; ++start) {
    auto loaded = load_persisted_auth();
    ASSERT_TRUE(loaded) << "the session is restored for this run";
    EXPECT_EQ(loaded->access_token, big);
    EXPECT_TRUE(fs::exists(legacy())) << "tried again at the next start";
    EXPECT_EQ(stored_blob(), std::nullopt);
  }
}

TEST_F(StoredCredential, FindsNothingInAnUnreadableLegacyFile) {
  // An empty file, text that is not JSON, an invalid UTF-8 sequence and a numeric access token;
  // each loads as no session, and the file is kept, not deleted.
  const std::vector<std::string> contents = {"", "not json", "\xc3\x28", R"({"access_token":1})"};
  for (const auto& content : contents) {
    write_file(legacy(), content);
    EXPECT_EQ(load_persisted_auth(), std::nullopt) << content;
    EXPECT_TRUE(fs::exists(legacy())) << "an unreadable file stays";
  }
}

}  // namespace
}  // namespace qxr::auth
