/*
 * Implements the updater plug-in. `check` reads the configured endpoints' release documents in
 * order, and when one offers a newer version it stores that offer in an id table and answers its
 * rid. `download` and `install` look that rid up and run on the blocking pool under one
 * process-wide lock. Download streams the package into a fresh private folder under a size cap,
 * then fsyncs it, makes it read-only and verifies its minisign signature; any failure deletes the
 * folder. Install copies the file into a sealed memory file, deletes the folder, verifies the
 * sealed bytes again and hands the installer a /proc path to that descriptor. An Update's `folder`
 * is set only while a downloaded, verified package is on disk.
 */
#include "shell/plugins/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/time.h"
#include "platform/installer.h"
#include "platform/known_folders.h"
#include "shell/plugins/id_table.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/plugin_args.h"

namespace qxr::shell::plugins {
namespace {

namespace fs = std::filesystem;

// make_client reads the hook under this mutex, so set_updater_client_hook may replace it from
// another thread while clients are being built.
std::mutex g_hook_mutex;
std::function<void(http::ClientOptions&)> g_client_hook;

// The longest time limit the page may set: half of what the clock counts,
// so that a deadline from now never overflows it (about 146 years). A
// longer one is cut to it, which is no limit in effect.
constexpr std::uint64_t kLongestTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::duration::max())
                                              .count() /
                                          2;

// The largest release document read.
constexpr std::size_t kMaxReleaseDocument = std::size_t{1} << 20;
// The largest update package downloaded, unless the settings say less
// ("maxPackageBytes").
constexpr std::uint64_t kDefaultMaxPackage = std::uint64_t{1} << 30;
// The whole check, and the whole download, when the page passes no
// "timeout": a server that trickles its answer never holds either longer.
constexpr std::chrono::milliseconds kDefaultCheckLimit = std::chrono::minutes(2);
constexpr std::chrono::milliseconds kDefaultDownloadLimit = std::chrono::hours(1);
// Redirects followed at most.
constexpr std::size_t kMaxRedirects = 10;

// The updater's entry of the plug-in settings.
struct Settings {
  // Tried in order by `check`; entries of the config array that are not strings are skipped.
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Replaced only by a non-negative integer "maxPackageBytes"; any other value keeps the 1 GiB
  // default.
  std::uint64_t max_package = kDefaultMaxPackage;
};

// Reads `plugins.updater` from the app config. It fails when there is no context, the entry is not
// an object, no endpoint is a string, or the public key is missing or empty, so later steps may
// assume both are present.
Result<Settings> settings_of(const PluginCall& pc) {
  if (pc.context == nullptr) return Err("the updater has no settings");
  const Json& plugins = pc.context->config.plugins;
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->is_object()) return Err("the updater has no settings");
  Settings s;
  if (auto e = it->find("endpoints"); e != it->end() && e->is_array())
    for (const Json& url : *e)
      if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
  if (auto k = it->find("pubkey"); k != it->end() && k->is_string())
    s.pubkey = k->get<std::string>();
  // Checking for an integer that is at least zero keeps a negative number away from the unsigned
  // read.
  if (auto m = it->find("maxPackageBytes"); m != it->end() && m->is_number_integer() && *m >= 0)
    s.max_package = m->get<std::uint64_t>();
  if (s.endpoints.empty()) return Err("the updater has no release document endpoint");
  if (s.pubkey.empty()) return Err("the updater has no public key");
  return s;
}

// An update that `check` found, until it is installed.
struct Update {
  std::string version;
  std::string url;
  std::string signature;
  http::Headers headers;
  // Unset when the page passed no "timeout"; the download then uses kDefaultDownloadLimit.
  std::optional<std::chrono::milliseconds> timeout;
  // The key and size limit are copied from the settings when `check` runs, and both download and
  // install use these copies.
  std::string pubkey;
  std::uint64_t max_package = kDefaultMaxPackage;
  std::optional<fs::path> folder;  // the private folder of the downloaded package
};

// The table is allocated once and never deleted, so it is never destroyed, even at process exit.
IdTable<Update>& updates() {
  static auto* table = new IdTable<Update>;
  return *table;
}

// One update at a time is downloaded or installed.
std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

// A client whose whole request ends after `limit`.
Result<http::Client> make_client(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  // Each client gets the same connect and read limits; only the total limit depends on the caller.
  options.timeouts.connect = std::chrono::seconds(30);
  // A server that stops sending mid-download fails the download.
  options.timeouts.read = std::chrono::seconds(60);
  options.timeouts.total = limit;
  // The release document and the package come over TLS or not at all.
  options.redirects = http::limited_https_redirects(kMaxRedirects);
  {
    std::lock_guard lock(g_hook_mutex);
    // The hook runs after the defaults are set, so it can override any of them, the redirect
    // policy included.
    if (g_client_hook) g_client_hook(options);
  }
  return http::Client::create(std::move(options));
}

// Every character that is not alphanumeric or '.' becomes '_', so "1.2.0-beta/x" gives
// "update-1.2.0_beta_x.deb". The "update-" prefix keeps the name from ever being "." or "..".
std::string package_path(const fs::path& folder, const std::string& version) {
  std::string safe;
  for (char c : version)
    safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_');
  return (folder / ("update-" + safe + ".deb")).string();
}

void remove_folder(const fs::path& folder) {
  // Removal is best effort: the error_code overload reports failures instead of throwing, and they
  // are ignored.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// ---- the release document ----

struct Offer {
  std::string version;
  std::string notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  Json raw;
};

// "version" is required and "notes" defaults to empty. "pub_date" is optional but must be RFC 3339
// when present. The url and signature come from the "platforms" map when the document has one,
// otherwise from its top level.
Result<Offer> read_release(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return Err("the release document is not JSON: " + doc.error().message());
  return json::read_object(*doc, "release document", [&](const json::ObjectReader& r) {
    Offer o;
    o.version = r.req<std::string>("version");
    o.notes = r.opt<std::string>("notes").value_or("");
    o.date = r.opt<std::string>("pub_date");
    if (o.date && !time::parse_rfc3339(*o.date))
      throw json::ReadError{"the release document's pub_date is not an RFC 3339 date-time: " +
                            *o.date};
    auto pick = [&](const json::ObjectReader& entry) {
      o.url = entry.req<std::string>("url");
      o.signature = entry.req<std::string>("signature");
      return 0;
    };
    if (r.object().contains("platforms")) {
      const Json& platforms = r.object()["platforms"];
      if (!platforms.is_object())
        throw json::ReadError{json::mismatch(platforms, "a map of platforms")};
      bool found = false;
      // The order of update_target_keys sets the priority: the first key present in the map
      // supplies the package, and the others are ignored.
      for (const auto& key : update_target_keys()) {
        if (!platforms.contains(key)) continue;
        r.nested("platforms", "platforms", [&](const json::ObjectReader& p) {
          return p.nested(key, "platform " + key, pick);
        });
        found = true;
        break;
      }
      if (!found)
        throw json::ReadError{"the release document offers no package for " +
                              update_target_keys().front()};
    } else {
      pick(r);
    }
    // The whole parsed document is kept so that `check` can answer it as "rawJson".
    o.raw = *doc;
    return o;
  });
}

// ---- commands ----

Result<Json> check(const PluginCall& pc) {
  const Call& call = pc.call;
  QXR_TRY(auto settings, settings_of(pc));
  QXR_TRY(auto headers, header_pairs_arg(call, "headers"));
  QXR_TRY(auto timeout_ms, Args(call).opt<std::uint64_t>("timeout"));
  std::optional<std::chrono::milliseconds> timeout;
  // An oversized page timeout is clamped, so for example 2^64−1 ms becomes kLongestTimeout instead
  // of overflowing a deadline.
  if (timeout_ms) timeout = std::chrono::milliseconds(std::min(*timeout_ms, kLongestTimeout));
  QXR_TRY(auto client, make_client(timeout.value_or(kDefaultCheckLimit)));

  std::string last_error;
  // A failing endpoint records its error and the loop moves on. Only the last endpoint's error is
  // reported, and only when no endpoint yields a usable document.
  for (const auto& endpoint : settings.endpoints) {
    std::string body;
    auto r = client.send_streaming(
        {.url = endpoint, .headers = headers}, [](const http::Response&) -> Status { return {}; },
        [&body](std::string_view chunk) -> Status {
          // The size check runs before appending: with 1,048,000 bytes held, a 1,000-byte chunk
          // exceeds the 1,048,576 cap and aborts the request.
          if (body.size() + chunk.size() > kMaxReleaseDocument)
            return Err("the release document is larger than " +
                       std::to_string(kMaxReleaseDocument) + " bytes");
          body.append(chunk);
          return {};
        });
    if (!r) {
      last_error = error_with_causes(r.error());
      continue;
    }
    if (!r->is_success()) {
      last_error = "the release document answered " + r->status_text();
      continue;
    }
    auto offer = read_release(body);
    if (!offer) {
      last_error = offer.error().message();
      continue;
    }
    auto remote = parse_semantic_version(offer->version);
    if (!remote) {
      last_error = "the release document's version is " + remote.error().message();
      continue;
    }
    const SemanticVersion& current = pc.context->package.version;
    // An equal or older remote version answers JSON null at once, and no later endpoint is tried.
    if (!version_less(current, *remote)) return Json();
    // Held by shared_ptr so that a running download or install task keeps the Update alive even
    // after its table entry is taken.
    auto update = std::make_shared<Update>();
    update->version = offer->version;
    update->url = offer->url;
    update->signature = offer->signature;
    update->headers = headers;
    update->timeout = timeout;
    update->pubkey = settings.pubkey;
    update->max_package = settings.max_package;
    std::uint32_t rid = updates().add(update);
    return Json{{"rid", rid},
                {"currentVersion", pc.context->config.version},
                {"version", offer->version},
                {"date", json::or_null(offer->date)},
                {"body", offer->notes},
                {"rawJson", offer->raw}};
  }
  return Err("could not read a release document: " + last_error);
}

// Checks the package bytes read from `fd` against the update's signature.
Status verify_bytes(const Update& u, int fd) {
  // The key and signature are parsed only at verification, so a malformed public key or signature
  // surfaces as a download or install failure, not a check failure.
  QXR_TRY(auto key, parse_minisign_key(u.pubkey));
  QXR_TRY(auto signature, parse_minisign_signature(u.signature));
  return verify_minisign_file(signature, key, fd);
}

// Checks the package file in the update's folder; a package that fails is
// deleted with its folder.
Status verify_package(Update& u) {
  // Refusing deletes the folder and clears `folder`, so `install` will not accept a package that
  // failed verification.
  auto refuse = [&](Error e) -> Status {
    remove_folder(*u.folder);
    u.folder.reset();
    return e;
  };
  std::string path = package_path(*u.folder, u.version);
  // O_NOFOLLOW makes the open fail if the package path has been replaced by a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return refuse(Err(std::string("cannot open the update package: ") + std::strerror(errno)));
  Status verdict = verify_bytes(u, fd);
  ::close(fd);
  if (!verdict) return refuse(verdict.error());
  return {};
}

std::string too_large(std::uint64_t limit) {
  return "the update package is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Downloads the package into a private folder of its own and verifies it.
// A package above the size limit is refused as soon as it passes it (or its
// announced length does), and the part written is deleted.
Status download(Update& u) {
  // A package left by an earlier download of the same update is deleted first, so every download
  // starts from an empty folder.
  if (u.folder) remove_folder(*u.folder);
  u.folder.reset();
  std::string tmpl = (platform::known_folders().temp() / "qxr-update-XXXXXX").string();
  // mkdtemp replaces the XXXXXX suffix in place and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Err(std::string("cannot create a folder for the update: ") + std::strerror(errno));
  u.folder = fs::path(tmpl);
  std::string path = package_path(*u.folder, u.version);
  // O_EXCL fails if the file already exists; the file is created readable and writable by the
  // owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    remove_folder(*u.folder);
    u.folder.reset();
    return Err(std::string("cannot create the update package file: ") + std::strerror(errno));
  }
  const std::uint64_t limit = u.max_package;
  std::uint64_t received = 0;
  // A failure to build the client is folded into `r`, so the cleanup below handles it like a
  // failed request.
  auto client = make_client(u.timeout.value_or(kDefaultDownloadLimit));
  Result<http::Response> r =
      client ? client->send_streaming(
                   {.url = u.url, .headers = u.headers},
                   [limit](const http::Response& head) -> Status {
                     if (!head.is_success())
                       return Err("the download answered " + head.status_text());
                     // Only a non-empty, all-digit Content-Length is checked. More than 19 digits
                     // may not fit in 64 bits, so such a length is refused without stoull, which
                     // could throw. Any other form is ignored and the running count enforces the
                     // cap.
                     auto length = head.header("Content-Length");
                     if (length && !length->empty() &&
                         length->find_first_not_of("0123456789") == std::string_view::npos &&
                         (length->size() > 19 || std::stoull(std::string(*length)) > limit))
                       return Err(too_large(limit));
                     return {};
                   },
                   [fd, limit, &received](std::string_view chunk) -> Status {
                     // The chunk is compared with the remaining allowance rather than
                     // received+chunk, which cannot overflow. Since `received` never exceeds
                     // `limit`, the subtraction never underflows: with limit 100 and 90 received,
                     // a 20-byte chunk is refused because 20 > 10.
                     if (chunk.size() > limit - received) return Err(too_large(limit));
                     received += chunk.size();
                     while (!chunk.empty()) {
                       ssize_t n = ::write(fd, chunk.data(), chunk.size());
                       // Interrupted writes are retried and partial writes loop until the chunk is
                       // fully written.
                       if (n < 0 && errno == EINTR) continue;
                       if (n < 0) return Err(std::strerror(errno));
                       chunk.remove_prefix(static_cast<std::size_t>(n));
                     }
                     return {};
                   })
             : Result<http::Response>(client.error());
  // fsync runs even after a failed request; a failed fsync alone also fails the download.
  bool written = ::fsync(fd) == 0;
  ::close(fd);
  if (!r || !written) {
    remove_folder(*u.folder);
    u.folder.reset();
    return Err("the update download failed: " +
               (r ? std::string("cannot write the package file") : error_with_causes(r.error())));
  }
  ::chmod(path.c_str(), 0400);
  // The package is made read-only before verification; the result of chmod is not checked.
  return verify_package(u);
}

// The package's bytes copied into a sealed memory file: once sealed, no
// process can write, shrink or grow it, so what is verified from it is
// what the installer reads from it.
Result<int> sealed_copy(const std::string& path, std::uint64_t limit) {
  int from = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return Err(std::string("cannot open the update package: ") + std::strerror(errno));
  // The memory file is created with sealing allowed so that the seals below can be added.
  int to = ::memfd_create("update.deb", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (to < 0) {
    // errno is saved before close, which may overwrite it.
    int error = errno;
    ::close(from);
    return Err(std::string("cannot hold the update package: ") + std::strerror(error));
  }
  auto fail = [&](std::string why) -> Result<int> {
    ::close(from);
    ::close(to);
    return Err(std::move(why));
  };
  // The package is copied in 64 KiB reads.
  std::vector<char> buffer(1 << 16);
  std::uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the update package: ") + std::strerror(errno));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The cap is applied to the bytes read now, independently of what the download counted.
    if (copied > limit) return fail(too_large(limit));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        return fail(std::string("cannot hold the update package: ") + std::strerror(errno));
      done += w;
    }
  }
  // F_SEAL_SEAL also forbids any later change to the seals.
  if (::fcntl(to, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail(std::string("cannot seal the update package: ") + std::strerror(errno));
  ::close(from);
  // The source descriptor is closed; the sealed one is returned, and the caller owns it and must
  // close it.
  return to;
}

// Copies the downloaded package into a sealed memory file, verifies those
// bytes, and hands the installer that file by its /proc path; the package
// file is deleted afterwards either way.
Status install(Update& u) {
  if (!u.folder) return Err("the update has not been downloaded");
  auto sealed = sealed_copy(package_path(*u.folder, u.version), u.max_package);
  // The on-disk package is deleted right after the copy, whether or not the copy succeeded.
  remove_folder(*u.folder);
  u.folder.reset();
  if (!sealed) return sealed.error();
  Status installed = verify_bytes(u, *sealed);
  if (installed) {
    // The installer is given a path rather than a descriptor; the /proc path opens this process's
    // sealed copy.
    installed =
        platform::package_installer().install(fmt::format("/proc/{}/fd/{}", ::getpid(), *sealed));
  }
  ::close(*sealed);
  return installed;
}

using Step = Status (*)(Update&);

// Runs the steps of an update command on the blocking pool.
void run_update(PluginCall& pc, std::vector<Step> steps) {
  // The rid is checked and looked up on the caller's thread, so a bad or unknown rid is answered
  // without touching the blocking pool.
  auto rid = Args(pc.call).req<std::uint32_t>("rid");
  if (!rid) return pc.call.reply.err(rid.error().message());
  auto update = updates().find(*rid);
  if (!update) return pc.call.reply.err(fmt::format("update {} does not exist", *rid));
  // The task captures the Update's shared_ptr, so taking the table entry elsewhere cannot free it
  // mid-step.
  rt::spawn_blocking([rid = *rid, update, steps, reply = pc.call.reply] {
    // One lock serializes every update task across all rids; with download_and_install, nothing
    // runs between the two steps.
    std::lock_guard lock(install_lock());
    for (Step step : steps) {
      Status s = step(*update);
      // The first failing step answers the error and skips the rest: a failed download never
      // reaches install, and its entry stays for a retry.
      if (!s) return reply.err(s.error().message());
    }
    // The entry is dropped only when no package remains on disk. After a lone download the folder
    // is still set, so the rid stays valid for install.
    if (!update->folder) updates().take(rid);
    reply.ok(Json());
  });
}

}  // namespace

bool version_less(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  // When either prerelease is empty, `a` sorts first only if it has one and `b` does not: 1.0.0-rc
  // < 1.0.0, while two empty ones compare equal (false).
  if (a.pre.empty() || b.pre.empty()) return !a.pre.empty() && b.pre.empty();
  auto fields = [](std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
      auto dot = s.find('.');
      out.push_back(s.substr(0, dot));
      if (dot == std::string_view::npos) return out;
      s.remove_prefix(dot + 1);
    }
  };
  auto numeric = [](std::string_view f) {
    return !f.empty() &&
           std::all_of(f.begin(), f.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  auto fa = fields(a.pre), fb = fields(b.pre);
  for (std::size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    if (fa[i] == fb[i]) continue;
    bool na = numeric(fa[i]), nb = numeric(fb[i]);
    // Numeric fields compare by length first and then by text, which avoids converting them: "9" <
    // "10" because 1 < 2 digits.
    if (na && nb) return fa[i].size() != fb[i].size() ? fa[i].size() < fb[i].size() : fa[i] < fb[i];
    // When only one field is numeric, the numeric one sorts first.
    if (na != nb) return na;
    return fa[i] < fb[i];
  }
  // When one list is a prefix of the other, the shorter sorts first: "alpha" < "alpha.1".
  return fa.size() < fb.size();
}

void register_updater_plugin(PluginTable& table) {
  table.add("updater", "check",
            [](PluginCall& pc) { rt::spawn_blocking([pc] { pc.call.reply.answer(check(pc)); }); });
  table.add("updater", "download", [](PluginCall& pc) { run_update(pc, {download}); });
  table.add("updater", "install", [](PluginCall& pc) { run_update(pc, {install}); });
  table.add("updater", "download_and_install", [](PluginCall& pc) {
    run_update(pc, {download, install});
  });
}

void set_updater_client_hook(std::function<void(http::ClientOptions&)> hook) {
  // Replaces or clears the hook; clients already built keep the options they were given.
  std::lock_guard lock(g_hook_mutex);
  g_client_hook = std::move(hook);
}

}  // namespace qxr::shell::plugins
