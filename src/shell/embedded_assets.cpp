/*
 * Serves the compiled-in web files. decompress restores an asset, content_type and asset_key map
 * request paths to media types and table keys, and policy_for_page extends a content security
 * policy with the script hashes the table records.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace qxr::shell {

Result<std::string> decompress(const EmbeddedAsset& asset) {
  // The buffer is exactly the recorded size, so a blob that decodes to a different length fails as
  // damaged instead of being resized.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return Err("embedded asset " + std::string(asset.path) + " is damaged");
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must follow the last slash, so "/v1.2/readme" has no extension. Matching is exact and
  // case-sensitive, so ".PNG" gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string asset_key(std::string_view request_path) {
  // "/app.js?v=2" becomes "/app.js", and "?x" leaves an empty path that becomes "/index.html".
  auto end = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, end);
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string policy_for_page(std::string_view policy, const EmbeddedAssetTable& table,
                            std::string_view page) {
  std::string extra;
  for (const auto& h : table.global_script_hashes) extra += " " + h;
  if (auto it = table.page_script_hashes.find(std::string(page));
      it != table.page_script_hashes.end())
    for (const auto& h : it->second) extra += " " + h;
  std::string out(policy);
  if (extra.empty()) return out;
  constexpr std::string_view kDirective = "script-src";
  // The directive starts the text or follows "; ".
  std::size_t at = out.rfind(kDirective, 0) == 0 ? 0 : out.find("; script-src");
  if (at == std::string::npos) return out + "; script-src 'self'" + extra;
  if (at != 0) at += 2;
  std::size_t end = out.find(';', at);
  out.insert(end == std::string::npos ? out.size() : end, extra);
  return out;
}

}  // namespace qxr::shell
