/*
 * Stands up the loopback store by installing two routes on the HTTPS fixture server. The POST
 * route answers JSON whose link points back at this server's /bucket path. The PUT route streams
 * the body through CRC32C, answers the checksum and size headers, and adds its byte count, wall
 * time and thread CPU time to the atomic counters the header's getters read.
 */
#include "fast_store.h"

#include <openssl/evp.h>
#include <time.h>

#include "core/json.h"
#include "services/crc32c.h"

namespace qxr::bench {
namespace {

// The CRC goes out big-endian. Four bytes encode to eight base64 characters plus the terminator
// EVP_EncodeBlock writes, hence nine.
std::string crc32c_base64(std::uint32_t c) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
      static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  unsigned char out[9] = {};
  EVP_EncodeBlock(out, bytes, 4);
  return reinterpret_cast<const char*>(out);
}

std::int64_t thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Widened first so the multiplication is done in 64 bits.
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FastStore::FastStore()
    : server_({.routes = [this](testing::HttpsServer& s) {
        s.server().Post(
            "/storage/upload-link", [this](const httplib::Request&, httplib::Response& res) {
              Json reply = {
                  {"data", {{"link", signed_link("bench.bin")}, {"fileName", "stored/bench.bin"}}}};
              res.set_content(json::compact(reply), "application/json");
            });
        s.server().Put(R"(/bucket/(.+))", [this](const httplib::Request&, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
          const auto start = std::chrono::steady_clock::now();
          const std::int64_t cpu_start = thread_cpu_ns();
          // An empty body never calls extend, so it is answered as crc 0 and 0 bytes.
          std::uint32_t crc = 0;
          std::uint64_t bytes = 0;
          reader([&](const char* data, std::size_t size) {
            crc = services::crc32c::extend(crc, data, size);
            bytes += size;
            // Returning true keeps the reader delivering chunks until the body ends.
            return true;
          });
          // The counters are atomic because handlers may run on several server threads at once.
          bytes_ += bytes;
          res.set_header("x-goog-hash", "crc32c=" + crc32c_base64(crc));
          res.set_header("x-goog-stored-content-length", std::to_string(bytes));
          res.status = 200;
          wall_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
          // Both readings are taken on this handler's thread, so the difference counts only this
          // request's CPU time.
          cpu_ns_ += thread_cpu_ns() - cpu_start;
        });
      }}) {}

std::string FastStore::service_url() const {
  return server_.localhost_url("");
}

std::string FastStore::signed_link(const std::string& name) const {
  return "https://storage.localhost:" + std::to_string(server_.port()) + "/bucket/" + name +
         "?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Expires=14400&X-Goog-Signature=fa57"
         "5704e0000000000000000000000000";
}

}  // namespace qxr::bench
