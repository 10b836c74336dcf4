// Minisign verification in bounded memory: the streamed Ed25519 check
// agrees with libsodium's own on good and altered signatures, and a legacy
// signature over a file far larger than the memory the check may use still
// verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "shell/plugins/minisign.h"

namespace qxr::shell::plugins {
namespace {

namespace fs = std::filesystem;

struct Keys {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  Keys() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
};

std::array<std::uint8_t, 64> sign(const Keys& k, const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, data, size, k.sk.data());
  return sig;
}

bool streamed(const std::array<std::uint8_t, 64>& sig, const std::array<std::uint8_t, 32>& pk,
              const std::vector<std::uint8_t>& message, std::size_t part) {
  Ed25519Stream stream(sig, pk);
  for (std::size_t i = 0; i < message.size(); i += part)
    stream.update(message.data() + i, std::min(part, message.size() - i));
  return stream.verify();
}

TEST(Ed25519Stream, AgreesWithLibsodiumOnGoodAndAlteredSignatures) {
  Keys k, other;
  std::vector<std::uint8_t> message(100'000);
  randombytes_buf(message.data(), message.size());
  const auto good = sign(k, message.data(), message.size());
  // L, the group order, little-endian: S + L is the same scalar, not canonical.
  const std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  auto s_plus_l = good;
  {
    unsigned carry = 0;  // the real sum, not reduced
    for (std::size_t i = 0; i < 32; ++i) {
      unsigned v = good[32 + i] + order[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  struct Case {
    const char* name;
    std::array<std::uint8_t, 64> sig;
    std::array<std::uint8_t, 32> pk;
    std::vector<std::uint8_t> message;
  };
  std::vector<Case> cases = {
      {"good", good, k.pk, message},          {"empty message", sign(k, nullptr, 0), k.pk, {}},
      {"other key", good, other.pk, message}, {"S + L", s_plus_l, k.pk, message},
      {"zero signature", {}, k.pk, message},
  };
  for (std::size_t byte : {0u, 31u, 32u, 63u}) {
    auto flipped = good;
    flipped[byte] ^= 0x01;
    cases.push_back({"flipped signature byte", flipped, k.pk, message});
  }
  for (std::size_t byte : {std::size_t{0}, message.size() / 2, message.size() - 1}) {
    auto changed = message;
    changed[byte] ^= 0x80;
    cases.push_back({"changed message", good, k.pk, changed});
  }
  auto shorter = message;
  shorter.pop_back();
  cases.push_back({"shortened message", good, k.pk, shorter});
  auto bad_key = k.pk;
  bad_key[0] ^= 0x04;
  cases.push_back({"altered key", good, bad_key, message});
  cases.push_back({"identity key", good, {1}, message});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool libsodium = crypto_sign_verify_detached(c.sig.data(), c.message.data(),
                                                       c.message.size(), c.pk.data()) == 0;
    EXPECT_EQ(libsodium, std::string(c.name) == "good" || std::string(c.name) == "empty message");
    for (std::size_t part : {std::size_t{1} << 16, std::size_t{7}, std::size_t{1} << 20})
      EXPECT_EQ(streamed(c.sig, c.pk, c.message, part), libsodium) << "parts of " << part;
  }
}

std::size_t vm_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// In a child: verifies `fd` (whose last four bytes are "tail") with an
// address space that may grow by 64 MiB at most, then again with its last
// byte changed. 0 when the first passes and the second fails.
int check_with_little_memory(const MinisignSignature& sig, const MinisignKey& key, int fd,
                             std::size_t size) {
  const rlimit limit{vm_size() + (std::size_t{64} << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  Status ok = verify_minisign_file(sig, key, fd);
  if (::pwrite(fd, "tai!", 4, static_cast<off_t>(size - 4)) != 4) return 4;
  Status changed = verify_minisign_file(sig, key, fd);
  return ok && !changed ? 0 : 1;
}

// A 256 MiB file (sparse: holes read as zeros) with a legacy signature made
// over a read-only mapping of it, checked by a child whose address space may
// grow by 64 MiB at most. (This program starts no threads, so the death
// test's fork is safe.)
TEST(MinisignFile, ALegacySignatureOverALargeFileVerifiesInBoundedMemory) {
  testing::TempDir dir;
  const fs::path file = dir / "large.deb";
  const std::size_t size = std::size_t{256} << 20;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - 4)), 0);
  ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  Keys k;
  MinisignKey key{{1, 2, 3, 4, 5, 6, 7, 8}, k.pk};
  MinisignSignature sig;
  sig.key_id = key.id;
  sig.signature = sign(k, static_cast<const std::uint8_t*>(map), size);
  ::munmap(map, size);
  sig.trusted_comment = "timestamp:1 file:large.deb";
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  crypto_sign_detached(sig.comment_signature.data(), nullptr, global.data(), global.size(),
                       k.sk.data());

  EXPECT_EXIT(std::_Exit(check_with_little_memory(sig, key, fd, size)),
              ::testing::ExitedWithCode(0), "");
  ::close(fd);
}

}  // namespace
}  // namespace qxr::shell::plugins
