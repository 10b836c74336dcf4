// The web files compiled into the program: brotli-compressed blobs keyed by
// absolute path, and the hashes of the pages' inline scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qxr::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> compressed;
  std::size_t size;  // bytes once decompressed
};

// The table that the build generates (qxr_embed_assets in cmake/).
struct EmbeddedAssetTable {
  // The asset at `path`, or null; a perfect-hash lookup.
  const EmbeddedAsset* (*lookup)(std::string_view path) = nullptr;
  // Every asset, in path order.
  std::span<const EmbeddedAsset> assets;
  // Policy hash sources ('sha256-...') that apply to every page.
  std::vector<std::string> global_script_hashes;
  // Per page path: the hash sources of that page's inline scripts.
  std::map<std::string, std::vector<std::string>> page_script_hashes;

  const EmbeddedAsset* find(std::string_view path) const {
    return lookup == nullptr ? nullptr : lookup(path);
  }
};

// The asset's content, decompressed.
Result<std::string> decompress(const EmbeddedAsset& asset);

// The media type served for a path, by its extension.
std::string_view content_type(std::string_view path);

// The asset a request path names: "/" and "" are "/index.html"; a query or
// fragment is ignored.
std::string asset_key(std::string_view request_path);

// The policy served with `page`: `policy` with the global hashes and the
// page's own added to its script-src directive.
std::string policy_for_page(std::string_view policy, const EmbeddedAssetTable& table,
                            std::string_view page);

// The program's own web files (web/).
EmbeddedAssetTable web_assets_table();

}  // namespace qxr::shell
