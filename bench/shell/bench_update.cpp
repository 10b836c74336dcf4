// bench_update: the memory the self-update takes for a large package. A
// local HTTPS server streams a package of SIZE MiB (a sparse file: its holes
// read as zeros) with a prehashed and then a legacy minisign signature;
// "plugin:updater|check" and "download_and_install" run as the bridge runs
// them, and an installer stand-in reads what it was handed in 64 KiB parts.
// Prints the process's peak resident memory (VmHWM, reset before each run)
// beside the package size, and the time each run took.
//
//   bench_update [SIZE_MIB]      (default 512)
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/state.h"
#include "dispatch/app_handle.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "platform/installer.h"
#include "shell/app_context.h"
#include "shell/plugins/plugin.h"
#include "shell/plugins/updater.h"

namespace {

using namespace qxr;
namespace fs = std::filesystem;

// Encodes bytes as standard padded base64; nesting it builds the minisign-style key and signature
// files, whose whole text is encoded once more for the updater config.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the NUL that sodium_bin2base64 writes at the end; dropping it leaves
  // only the base64 text.
  out.resize(out.size() - 1);
  return out;
}

std::string raw(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Returns VmHWM in KiB: stoul skips the spaces after the "VmHWM:" tag and stops at " kB". Returns
// 0 when no such line is found.
std::size_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// On Linux, writing 5 to clear_refs resets the peak resident size to the current one, so each run
// measures only its own peak.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Reads the handed package through in parts and counts its bytes.
class CountingInstaller final : public platform::PackageInstaller {
 public:
  // Reads in 64 KiB parts until read returns 0 at end of file or -1 on an error. A failed read
  // therefore shows up as a short count, which main checks against the package size.
  Status install(const fs::path& package) override {
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err("cannot open " + package.string());
    std::vector<char> buffer(1 << 16);
    // Reset before every call, so the count covers only the latest install.
    bytes = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      bytes += static_cast<std::size_t>(n);
    ::close(fd);
    return {};
  }
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  // Size in bytes, e.g. the default of 512 MiB gives 512 << 20 = 536,870,912.
  const std::size_t size = mib << 20;
  if (sodium_init() < 0) return 1;
  testing::TempDir dir;
  const fs::path file = dir / "package.deb";
  // ftruncate makes a sparse file of the full size, and pwrite puts the eight-byte ar archive
  // magic at offset 0. Any failure ends the bench with 1.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::pwrite(fd, "!<arch>\n", 8, 0) != 8)
    return 1;

  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  // The key body is "Ed", the 8-byte id and the 32-byte public key. The signatures carry the same
  // id, so the verifier can match them to this key.
  const std::string pubkey =
      b64("untrusted comment: bench key\n" + b64("Ed" + id + raw(pk, 32)) + "\n");
  // Builds the signature file for the current package. The prehashed form signs the 64-byte
  // BLAKE2b hash and is tagged "ED". The legacy form signs the whole mapped file and is tagged
  // "Ed".
  auto signature_file = [&](bool prehashed) {
    unsigned char sig[64];
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const auto* bytes = static_cast<const unsigned char*>(map);
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, bytes, size, nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    } else {
      crypto_sign_detached(sig, nullptr, bytes, size, sk);
    }
    ::munmap(map, size);
    const std::string comment = "timestamp:0\tfile:package.deb";
    // The global signature covers the file signature followed by the trusted comment, binding the
    // comment to that signature.
    std::string global_input = raw(sig, 64) + comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    return b64("untrusted comment: bench\n" + b64((prehashed ? "ED" : "Ed") + id + raw(sig, 64)) +
               "\ntrusted comment: " + comment + "\n" + b64(raw(global, 64)) + "\n");
  };

  testing::HttpsServer server;
  std::string release;
  // Captures release by reference, so each loop pass serves the release JSON that was set just
  // before it.
  server.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release, "application/json");
  });
  server.server().Get("/package.deb", [&](const httplib::Request&, httplib::Response& res) {
    // Serves at most 64 KiB per callback, read with pread at the offset httplib asks for.
    // Returning false when nothing was read or the sink refuses ends the transfer.
    res.set_content_provider(size, "application/vnd.debian.binary-package",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::vector<char> part(std::min<std::size_t>(length, 1 << 16));
                               ssize_t n = ::pread(fd, part.data(), part.size(),
                                                   static_cast<off_t>(offset));
                               return n > 0 && sink.write(part.data(), static_cast<std::size_t>(n));
                             });
  });
  // Adds the test server's CA file to the updater's HTTP client options, so its certificate is
  // accepted.
  shell::plugins::set_updater_client_hook(
      [ca = server.ca_file()](http::ClientOptions& o) { o.extra_ca_file = ca; });
  auto installer = std::make_unique<CountingInstaller>();
  // Keeps a raw pointer before ownership moves to the platform, so main can read the byte count
  // after each install.
  CountingInstaller* counting = installer.get();
  platform::set_package_installer(std::move(installer));

  shell::plugins::PluginTable table;
  shell::plugins::register_updater_plugin(table);
  shell::AppContext context = shell::build_app_context({});
  context.config.plugins["updater"] =
      Json{{"endpoints", Json::array({server.url("/latest.json")})}, {"pubkey", pubkey}};
  struct NoEvents final : EventSink {
    Status emit(std::string_view, const Json&) override { return {}; }
  };
  AppHandle app(std::make_shared<NoEvents>(), std::make_shared<ManagedState>());
  // Runs one updater command through the plugin table and blocks on the future until the Reply
  // callback sets it, whichever thread answers.
  auto call = [&](const std::string& command, const Json& args) -> Result<Json> {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    Reply reply([answer](Result<Json> r) { answer->set_value(std::move(r)); });
    table.run(shell::plugins::PluginCall{Call{"plugin:updater|" + command, Body(args), reply, app},
                                         "updater",
                                         command,
                                         {},
                                         nullptr,
                                         &context});
    return future.get();
  };

  std::printf("package of %zu MiB; peak resident memory of the process in MiB\n", mib);
  std::printf("%-10s %10s %10s %10s\n", "signature", "before", "peak", "seconds");
  // Runs prehashed first, then legacy, in the same process; each run resets the peak first.
  for (bool prehashed : {true, false}) {
    release = json::compact(Json{{"version", "9.0.0"},
                                 {"url", server.url("/package.deb")},
                                 {"signature", signature_file(prehashed)}});
    reset_peak();
    // Read right after the reset, this is the resident size the run starts from.
    const std::size_t before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    auto meta = call("check", Json::object());
    // An answer that is not an object, such as null, means check found no update.
    if (!meta || !meta->is_object()) {
      std::fprintf(stderr, "check: %s\n", meta ? "no update" : meta.error().message().c_str());
      return 1;
    }
    // download_and_install is handed the rid from check's answer.
    auto done = call("download_and_install", Json{{"rid", (*meta)["rid"]}});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done || counting->bytes != size) {
      std::fprintf(stderr, "install: %s\n",
                   done ? "the installer got another size" : done.error().message().c_str());
      return 1;
    }
    // Prints KiB divided by 1024 as MiB, e.g. 524288 KiB prints as 512.0.
    std::printf("%-10s %10.1f %10.1f %10.2f\n", prehashed ? "prehashed" : "legacy",
                static_cast<double>(before) / 1024, static_cast<double>(peak_kib()) / 1024,
                seconds);
  }
  ::close(fd);
  return 0;
}
