// The service URL checks on arbitrary text: they never crash, answer only
// their own error texts, and agree with each other and with the parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.h"
#include "net/upload_http.h"
#include "net/url_policy.h"

namespace {

// Aborts after printing, so the harness treats the input as a fault. The bytes go to stderr raw,
// and `%.*s` stops early at an embedded NUL byte.
[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n  %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// Compares whole strings exactly, so a message with extra text or a different case does not match.
// An empty list gives false.
bool one_of(const std::string& text, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (text == a) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace qxr::net;

  // All three checks run on the same bytes and are independent of each other, so their order does
  // not matter. The checks below compare their answers.
  auto api = check_api_url(input);
  auto media = check_media_url(input);
  auto parsed = qxr::url::parse(input);

  // Any failure text outside this list fails, an empty message included.
  if (!api && !one_of(api.error().message(),
                      {"Invalid API URL", "API URL has no host", "API URL must use https",
                       "API URL host is not on the allowlist"}))
    fail("check_api_url answered a text of its own", input);
  if (!media && !one_of(media.error().message(),
                        {"Invalid media URL", "Media URL host is not on the allowlist"}))
    fail("check_media_url answered a text of its own", input);

  // "Invalid API URL" is taken to mean "the parser rejected it". So the parser must succeed
  // exactly when the check passed or failed for another reason. For example, an input that parses
  // but uses http must fail with a text other than "Invalid API URL".
  if (parsed.ok() != (api.ok() || api.error().message() != "Invalid API URL"))
    fail("check_api_url and the parser disagree on whether this is a URL", input);
  if (parsed.ok() != (media.ok() || media.error().message() != "Invalid media URL"))
    fail("check_media_url and the parser disagree on whether this is a URL", input);
  // A media URL passes exactly when it parses and is_allowed_url accepts the parsed value. No
  // other rule may reject or admit it.
  if (media.ok() != (parsed.ok() && is_allowed_url(*parsed)))
    fail("check_media_url disagrees with is_allowed_url", input);
  // Every back-end base URL is also a host that downloads may use.
  if (api.ok() && !media.ok()) fail("an API URL that is not an allowed media URL", input);
  // Dereferencing `parsed` is sound here because the check above already aborted if `api` passed
  // while the parser failed.
  if (api.ok() && parsed->scheme() != "https") fail("an API URL without https", input);

  // Even text that is not a URL must yield a deadline inside the inclusive bounds.
  std::uint64_t secs = signed_upload_deadline_secs(input);
  if (secs < kMinSignedUploadSecs || secs > kMaxSignedUploadSecs)
    fail("an upload deadline outside its bounds", input);
  return 0;
}
