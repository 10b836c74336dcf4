// "image": RGBA images the page makes or decodes, kept as resources.
#include "shell/plugins/image.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/images.h"
#include "shell/app_context.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_args.h"
#include "shell/plugins/resources.h"

namespace qxr::shell::plugins {
namespace {

class Image final : public Resource {
 public:
  explicit Image(platform::RgbaImage i) : image(std::move(i)) {}
  platform::RgbaImage image;
};

// Stores the image as a shared resource and answers what add_resource hands back, as JSON: the
// handle later calls pass to resource_arg.
Json keep(platform::RgbaImage image) {
  return Json(add_resource(std::make_shared<Image>(std::move(image))));
}

Result<Json> make(PluginCall& pc) {
  const Args args(pc.call);
  QXR_TRY(auto rgba, args.req<std::vector<std::uint8_t>>("rgba"));
  QXR_TRY(auto width, args.req<std::uint32_t>("width"));
  QXR_TRY(auto height, args.req<std::uint32_t>("height"));
  // Four bytes a pixel, counted without wrapping around.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The first test keeps pixels * 4 within rgba.size(), so the product cannot wrap. A 2 x 3 image
  // needs 24 bytes: 23 fails the first test (23 / 4 = 5 < 6), and 25 passes it but fails the
  // second.
  if (pixels > rgba.size() / 4 || rgba.size() != pixels * 4)
    return Err("image data does not match its size: " + std::to_string(rgba.size()) +
               " bytes for " + std::to_string(width) + " x " + std::to_string(height));
  return keep(platform::RgbaImage{width, height, std::move(rgba)});
}

Result<Json> from_bytes(PluginCall& pc) {
  QXR_TRY(auto bytes, Args(pc.call).req<std::vector<std::uint8_t>>("bytes"));
  QXR_TRY(auto image, platform::decode_image(bytes));
  return keep(std::move(image));
}

// Reading a file for its picture is a file read: the file-system scope
// bounds it like any other.
Result<Json> from_path(PluginCall& pc) {
  QXR_TRY(auto text, Args(pc.call).req<std::string>("path"));
  QXR_TRY_STATUS(refuse_nul(pc.call, "path", text));
  // Only the path the scope resolves is opened, not the text as given; no resolution means the
  // scope refuses.
  auto resolved = judge_fs_path(text, {}, *pc.context);
  if (!resolved) return Err("path not allowed by the file-system scope: " + text);
  auto fd = open_regular(*resolved, O_RDONLY, 0);
  if (!fd)
    return Err("failed to open file at path " + resolved->string() + ": " + fd.error().message());
  auto content = read_to_end(*fd);
  if (!content) return Err("failed to read " + text + ": " + content.error().message());
  // The content read is copied into bytes, the form decode_image takes.
  const std::vector<std::uint8_t> bytes(content->begin(), content->end());
  QXR_TRY(auto image, platform::decode_image(bytes));
  return keep(std::move(image));
}

}  // namespace

void register_image_plugin(PluginTable& table) {
  table.add("image", "new", answer_now(make));
  table.add("image", "from_bytes", answer_blocking(from_bytes));
  table.add("image", "from_path", answer_blocking(from_path));
  // The pixel bytes go back to the page as they were stored, four per pixel.
  table.add("image", "rgba", answer_now([](PluginCall& pc) -> Result<Json> {
              QXR_TRY(auto image, resource_arg<Image>(pc.call));
              return Json(image->image.rgba);
            }));
  table.add("image", "size", answer_now([](PluginCall& pc) -> Result<Json> {
              QXR_TRY(auto image, resource_arg<Image>(pc.call));
              return Json{{"width", image->image.width}, {"height", image->image.height}};
            }));
}

}  // namespace qxr::shell::plugins
