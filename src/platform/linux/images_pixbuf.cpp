// Image decoding with gdk-pixbuf's loaders.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/images.h"

namespace qxr::platform {

// gdk-pixbuf picks the format from the bytes themselves. The whole buffer is written in one call
// and close completes the decode; either step sets error when it fails.
Result<RgbaImage> decode_image(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "unknown image format";
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Err("failed to decode image: " + text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  // add_alpha returns a new four-channel copy that keeps an existing alpha channel and otherwise
  // gives every pixel full opacity, so the loader can be released at once.
  GdkPixbuf* rgba = decoded ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(loader);
  if (rgba == nullptr) return Err("failed to decode image: no picture");
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.reserve(std::size_t(out.width) * out.height * 4);
  // Rows may be padded beyond width times four bytes, so each row's pixels are copied without the
  // padding; a row 3 pixels wide copies 12 bytes whatever the stride.
  for (std::uint32_t y = 0; y < out.height; ++y)
    out.rgba.insert(out.rgba.end(), pixels + std::size_t(y) * stride,
                    pixels + std::size_t(y) * stride + std::size_t(out.width) * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace qxr::platform
