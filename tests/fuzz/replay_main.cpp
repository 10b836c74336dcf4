// Bounded replay of a fuzz entry point, for builds without libFuzzer: runs
// each seed file, then a fixed number of inputs mutated from the seeds by a
// seeded generator, so every run feeds the same inputs.
//
//   NAME_replay [--runs N] [--max-len N] [--dict FILE] [--seed N] SEEDS...
//
// SEEDS are files or folders of files. A fault aborts the process; the input
// that was running is written to stderr first (escaped) and to
// fuzz-crash-input in the working folder.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::string;

// The input being run, for the abort message.
const Bytes* g_current = nullptr;

void report_current() {
  if (g_current == nullptr) return;
  std::ofstream("fuzz-crash-input", std::ios::binary) << *g_current;
  std::fprintf(stderr, "fuzz replay: fault on input \"");
  for (unsigned char c : *g_current) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "\" (saved as fuzz-crash-input)\n");
}

void run(const Bytes& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

// xorshift64*: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  // A number in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tokens of a libFuzzer dictionary: lines `name="value"` or `"value"`, with
// \\, \" and \xNN escapes; '#' starts a comment line.
std::vector<Bytes> read_dict(const std::filesystem::path& path) {
  std::vector<Bytes> tokens;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close && hex_digit(line[i + 2]) >= 0 &&
            hex_digit(line[i + 3]) >= 0) {
          token.push_back(static_cast<char>(hex_digit(line[i + 2]) * 16 + hex_digit(line[i + 3])));
          i += 3;
        } else {
          token.push_back(line[++i]);
        }
      } else {
        token.push_back(line[i]);
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// One random edit of `s`.
void mutate_once(Bytes& s, Random& rng, const std::vector<Bytes>& seeds,
                 const std::vector<Bytes>& dict) {
  static const char kInteresting[] = {0x00, 0x09, 0x0A, 0x0D, 0x20, '%', '/', '\\', ':', '@',
                                      '[',  ']',  '?',  '#',  '.',  '0', 'x', 'A',  '|', 0x7F};
  const std::size_t pos = rng.below(s.size() + 1);
  switch (rng.below(9)) {
    case 0:  // flip a bit
      if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1 << rng.below(8));
      break;
    case 1:  // replace a byte
      if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
      break;
    case 2:  // insert an interesting byte
      s.insert(pos, 1, kInteresting[rng.below(sizeof kInteresting)]);
      break;
    case 3:  // insert a token
      if (!dict.empty()) s.insert(pos, dict[rng.below(dict.size())]);
      break;
    case 4:  // erase a range
      if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(8));
      break;
    case 5: {  // duplicate a range
      if (s.empty()) break;
      std::size_t from = rng.below(s.size());
      s.insert(pos, s.substr(from, 1 + rng.below(16)));
      break;
    }
    case 6: {  // splice part of another seed
      if (seeds.empty()) break;
      const Bytes& other = seeds[rng.below(seeds.size())];
      if (other.empty()) break;
      std::size_t from = rng.below(other.size());
      s.insert(pos, other.substr(from, 1 + rng.below(other.size() - from)));
      break;
    }
    case 7:  // truncate
      s.resize(pos);
      break;
    default:  // insert a random byte
      s.insert(pos, 1, static_cast<char>(rng.next()));
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 10000, max_len = 512;
  std::uint64_t seed = 1;
  std::vector<Bytes> seeds, dict;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fuzz replay: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--runs") {
      runs = std::stoul(value());
    } else if (arg == "--max-len") {
      max_len = std::stoul(value());
    } else if (arg == "--seed") {
      seed = std::stoull(value());
    } else if (arg == "--dict") {
      dict = read_dict(value());
    } else if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(read_file(f));
    } else if (std::filesystem::is_regular_file(arg)) {
      seeds.push_back(read_file(arg));
    } else {
      std::cerr << "fuzz replay: no such seed file or folder: " << arg << "\n";
      return 2;
    }
  }
  std::atexit(report_current);  // an exit() from the entry point
  std::signal(SIGABRT, [](int) { report_current(); });
  std::signal(SIGSEGV, [](int) {
    report_current();
    std::_Exit(139);
  });

  for (const Bytes& s : seeds) run(s);
  run(Bytes());
  Random rng(seed);
  for (std::size_t i = 0; i < runs; ++i) {
    Bytes s = seeds.empty() ? Bytes() : seeds[rng.below(seeds.size())];
    std::size_t edits = 1 + rng.below(8);
    for (std::size_t e = 0; e < edits; ++e) mutate_once(s, rng, seeds, dict);
    if (s.size() > max_len) s.resize(max_len);
    run(s);
  }
  std::cout << "fuzz replay: " << seeds.size() << " seeds and " << runs
            << " mutated inputs ran without a fault\n";
  return 0;
}
