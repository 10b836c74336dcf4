// qxr-embed-assets: turns folders of web files into a C++ source that the
// program compiles in. Each file is brotli-compressed; the table is keyed by
// the file's absolute path ("/index.html") through a perfect hash that gperf
// generates from the key list written here; the sha256 hashes of each HTML
// page's inline scripts go with the table for the content security policy.
//
//   qxr-embed-assets OUT_DIR NAME ROOT...
//
// writes OUT_DIR/NAME.gperf (the keys) and OUT_DIR/NAME_data.cpp (blobs,
// hashes and the lookup functions `NAME_table()`), which includes
// "NAME_hash.h", the file gperf makes from NAME.gperf.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string key;  // "/dir/file.ext"
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string brotli(const std::string& raw, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// The policy source of a script text: 'sha256-BASE64'.
std::string script_hash(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The hashes of the inline scripts (<script> elements without a src
// attribute) of one HTML text, in document order.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 1)) {
      bool word_start = s > 0 && std::isspace(static_cast<unsigned char>(tag[s - 1]));
      std::size_t after = s + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      if (word_start && after < tag.size() && tag[after] == '=') has_src = true;
    }
    if (!has_src) out.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close;
  }
  return out;
}

bool is_text(const fs::path& p) {
  static const std::vector<std::string> kText = {".html", ".js",  ".mjs", ".css", ".json",
                                                 ".svg",  ".txt", ".map", ".xml"};
  return std::find(kText.begin(), kText.end(), lower(p.extension().string())) != kText.end();
}

std::string cxx_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qxr-embed-assets OUT_DIR NAME ROOT...\n");
    return 2;
  }
  const fs::path out_dir = argv[1];
  const std::string name = argv[2];
  std::map<std::string, Input> inputs;
  for (int i = 3; i < argc; ++i) {
    const fs::path root = argv[i];
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string key = "/" + fs::relative(entry.path(), root).generic_string();
      if (!inputs.emplace(key, Input{key, entry.path()}).second)
        throw std::runtime_error("two files for " + key);
    }
  }
  if (inputs.empty()) throw std::runtime_error("no files to embed");

  std::ostringstream keys;
  keys << "%language=C++\n%define class-name " << name << "_hash\n"
       << "%define lookup-function-name find\n%struct-type\n%readonly-tables\n"
       << "%compare-lengths\n%enum\n"
       << "struct " << name << "_slot { const char* name; int index; };\n%%\n";
  std::ostringstream data;
  data << "// Generated by qxr-embed-assets; do not edit.\n"
       << "#include <cstring>\n\n#include \"shell/embedded_assets.h\"\n\n"
       << "namespace {\n#define register\n#include \"" << name << "_hash.h\"\n#undef register\n\n";
  std::map<std::string, std::vector<std::string>> page_hashes;
  int index = 0;
  std::ostringstream table;
  for (const auto& [key, input] : inputs) {
    const std::string raw = read_file(input.path);
    const std::string packed = brotli(raw, is_text(input.path));
    keys << key << ", " << index << "\n";
    data << "const unsigned char blob" << index << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) data << "\n";
      data << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    data << "};\n";
    table << "    {" << cxx_string(key) << ", {blob" << index << ", " << packed.size() << "}, "
          << raw.size() << "},\n";
    if (lower(input.path.extension().string()) == ".html") {
      auto hashes = inline_script_hashes(raw);
      if (!hashes.empty()) page_hashes[key] = std::move(hashes);
    }
    ++index;
  }
  keys << "%%\n";
  data << "\nconst qxr::shell::EmbeddedAsset kAssets[] = {\n"
       << table.str() << "};\n\n"
       << "const qxr::shell::EmbeddedAsset* lookup(std::string_view path) {\n"
       << "  const auto* slot = " << name << "_hash::find(path.data(), path.size());\n"
       << "  return slot == nullptr ? nullptr : &kAssets[slot->index];\n}\n\n"
       << "}  // namespace\n\nnamespace qxr::shell {\n\n"
       << "EmbeddedAssetTable " << name << "_table() {\n"
       << "  EmbeddedAssetTable t;\n  t.lookup = &lookup;\n  t.assets = kAssets;\n";
  for (const auto& [page, hashes] : page_hashes) {
    data << "  t.page_script_hashes[" << cxx_string(page) << "] = {";
    for (const auto& h : hashes) data << cxx_string(h) << ", ";
    data << "};\n";
  }
  data << "  return t;\n}\n\n}  // namespace qxr::shell\n";

  fs::create_directories(out_dir);
  write_file(out_dir / (name + ".gperf"), keys.str());
  write_file(out_dir / (name + "_data.cpp"), data.str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "qxr-embed-assets: %s\n", e.what());
  return 1;
}
