// A storage back end on loopback that is not the bottleneck of an upload:
// an HTTPS server (the test fixture's) whose link request answers a signed
// link to itself and whose PUT reads the body in the server's largest
// pieces, keeps only its size and CRC32C (the CPU's instruction) and
// answers them as the store does (x-goog-stored-content-length,
// x-goog-hash "crc32c=..."). It names no MD5: that would make the store's
// own MD5 the limit of both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fixtures/https_server.h"

namespace qxr::bench {

class FastStore {
 public:
  FastStore();

  // "https://localhost:PORT": the storage service's base URL.
  std::string service_url() const;
  // A signed link for `name` on this store (for a client of its own).
  std::string signed_link(const std::string& name) const;
  const std::filesystem::path& ca_file() const { return server_.ca_file(); }

  // Since the start: bytes read from PUT bodies, the time spent in the PUT
  // handlers (waiting for the body included) and the CPU time of the
  // threads that ran them. Busy CPU close to the time spent would make the
  // store the limit.
  std::uint64_t bytes_read() const { return bytes_.load(); }
  std::chrono::nanoseconds handler_time() const {
    return std::chrono::nanoseconds(wall_ns_.load());
  }
  std::chrono::nanoseconds handler_cpu() const { return std::chrono::nanoseconds(cpu_ns_.load()); }

 private:
  // Before the server, whose handlers use them once it serves.
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> wall_ns_{0};
  std::atomic<std::int64_t> cpu_ns_{0};
  testing::HttpsServer server_;
};

}  // namespace qxr::bench
