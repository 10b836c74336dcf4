// The checksums an upload proves its bytes with: CRC32C by the CPU's
// instruction and by the sliced table, against published vectors and each
// other; the MD5, read again from the file a body sent.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "services/crc32c.h"
#include "services/file_body.h"
#include "services/stored_object.h"

namespace qxr::services {
namespace {

using Extend = std::uint32_t (*)(std::uint32_t, const void*, std::size_t);

struct Path {
  const char* name;
  Extend extend;
  bool available;
};

std::vector<Path> paths() {
  return {{"instruction", crc32c::extend_with_instruction, crc32c::has_instruction()},
          {"table", crc32c::extend_with_table, true},
          {"dispatch", crc32c::extend, true}};
}

std::string bytes_from(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string ascending(int first, int count, int step) {
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i * step));
  return out;
}

// RFC 3720 (B.4), the usual check string, and a sentence.
TEST(Crc32c, EveryPathGivesThePublishedValues) {
  const std::vector<std::pair<std::string, std::uint32_t>> vectors = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {ascending(0, 32, 1), 0x46DD794Eu},
      {ascending(31, 32, -1), 0x113FDB5Cu},
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
      {bytes_from({0x61}), 0xC1D04330u},
  };
  for (const auto& path : paths()) {
    if (!path.available) {
      std::printf("this CPU has no CRC32 instruction: the %s path is not run\n", path.name);
      continue;
    }
    for (const auto& [input, expected] : vectors)
      EXPECT_EQ(path.extend(0, input.data(), input.size()), expected)
          << path.name << " of " << input.size() << " bytes";
  }
}

// The instruction path handles unaligned starts and tails byte by byte and
// the table eight bytes at a time: any split of any buffer at any offset
// gives the same value on both.
TEST(Crc32c, PiecesAtAnyOffsetContinueTheSameValue) {
  std::mt19937 random(45);
  std::string data(4099, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (const auto& path : paths()) {
    if (!path.available) continue;
    for (std::size_t start : {0u, 1u, 3u, 7u, 8u, 13u}) {
      const char* base = data.data() + start;
      const std::size_t size = data.size() - start;
      const std::uint32_t whole = crc32c::extend_with_table(0, base, size);
      for (std::size_t cut : {0u, 1u, 5u, 8u, 9u, 63u, 64u, 1000u, 4000u}) {
        if (cut > size) continue;
        std::uint32_t c = path.extend(0, base, cut);
        c = path.extend(c, base + cut, size - cut);
        EXPECT_EQ(c, whole) << path.name << " from " << start << " cut at " << cut;
      }
    }
  }
}

TEST(ContentDigest, CrcAndMd5AsTheStoreWritesThem) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  ContentDigest crc;
  Md5 md5;
  for (std::size_t at = 0; at < text.size(); at += 10) {
    const std::size_t n = std::min<std::size_t>(10, text.size() - at);
    crc.update(text.data() + at, n);
    md5.update(text.data() + at, n);
  }
  EXPECT_EQ(crc.crc32c_base64(), "ImIEBA==");
  EXPECT_EQ(md5.base64(), "nhB9nTcrtoJr2B01QqQZ1g==");
  EXPECT_EQ(ContentDigest().crc32c_base64(), "AAAAAA==");
  EXPECT_EQ(Md5().base64(), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

// The MD5 of what a body sent comes from a second read of the file it
// opened; it is refused once those bytes are no longer the ones sent.
TEST(ContentDigest, TheMd5OfTheSentBytesIsReadAgainFromTheOpenedFile) {
  testing::TempDir dir;
  std::mt19937 random(3);
  std::string content((5u << 20) / 2 + 77, '\0');  // 2.5 MiB and a bit: three pieces
  for (char& c : content) c = static_cast<char>(random());
  const auto path = dir.path() / "m.mp4";
  testing::write_file(path, content);

  auto read = std::make_shared<BodyRead>();
  auto body = open_file_body(path, "", read);
  ASSERT_TRUE(body) << body.error().message();
  std::string buffer(65536, '\0');
  for (;;) {
    auto n = body->read(buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
  }
  Md5 whole;
  whole.update(content.data(), content.size());
  auto md5 = md5_of_sent(*read);
  ASSERT_TRUE(md5) << md5.error().message();
  EXPECT_EQ(*md5, whole.base64());

  // Renamed away, the opened file is still the one read again.
  std::filesystem::rename(path, dir.path() / "moved.mp4");
  testing::write_file(path, "another file");
  EXPECT_TRUE(md5_of_sent(*read));

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> changes = {
      {"rewritten in place",
       [&](const std::filesystem::path& f) {
         std::string other = content;
         other[content.size() / 2] ^= 1;
         std::FILE* out = std::fopen(f.c_str(), "r+b");
         std::fwrite(other.data(), 1, other.size(), out);
         std::fclose(out);
       }},
      {"cut short", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 1000); }},
  };
  for (const auto& c : changes) {
    testing::write_file(path, content);
    auto again = std::make_shared<BodyRead>();
    auto second = open_file_body(path, "", again);
    ASSERT_TRUE(second);
    while (*second->read(buffer.data(), buffer.size()) > 0) {
    }
    c.change(path);
    auto refused = md5_of_sent(*again);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message().rfind("the local file changed after it was sent", 0), 0u)
        << c.name << ": " << refused.error().message();
  }
}

}  // namespace
}  // namespace qxr::services
