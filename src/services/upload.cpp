#include "services/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "auth/auth_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "net/upload_http.h"
#include "net/url_policy.h"
#include "services/file_body.h"
#include "telemetry/log.h"
#include "telemetry/scrub.h"

namespace qxr::services {

using net::build_default_client;
using net::build_upload_client;
using net::check_api_url;
using net::error_chain_text;
using net::incomplete_body_text;
using net::is_expired_link_error;
using net::is_terminal_status;
using net::signed_upload_deadline_secs;

namespace {

namespace fs = std::filesystem;
using log::Level;

constexpr std::chrono::seconds kLinkRequestTimeout{60};
constexpr const char* kFallbackRemoteName = "recording.wav";

UploadFailure fail(std::string message, bool terminal = false) {
  return UploadFailure{std::move(message), terminal};
}

// The given name when it holds anything but white space, else the file's
// own name when it is valid text, else "recording.wav".
std::string choose_remote_name(const fs::path& file, const std::optional<std::string>& given) {
  if (given && !text::trim_unicode(*given).empty()) return *given;
  return upload_file_name(file).value_or(kFallbackRemoteName);
}

}  // namespace

Result<UploadLinkData> parse_upload_link_response(std::string_view body) {
  return json::parse_object(body, "struct UploadLinkResponse", [](const json::ObjectReader& r) {
    return r.nested("data", "struct UploadLinkData", [](const json::ObjectReader& d) {
      UploadLinkData data;
      data.link = d.req<std::string>("link");
      data.file_name = d.req<std::string>("fileName");
      return data;
    });
  });
}

Result<http::Response> request_upload_link(const std::string& url, const std::string& access_token,
                                           const std::string& remote_name) {
  auto client = build_upload_client();
  if (!client) client = build_default_client();
  if (!client) return std::move(client).error();
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + access_token},
                     {"Content-Type", "application/json"}};
  request.body = json::compact(Json{{"fileName", remote_name}});
  request.timeouts.total = kLinkRequestTimeout;
  return client->send(request);
}

namespace {

std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Each "name=value" of the link's query and each value, as written and
// decoded: a reply may list them in another order than the link.
std::vector<std::string> link_query_secrets(std::string_view link) {
  std::vector<std::string> out;
  auto q = link.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = link.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    out.emplace_back(pair);
    out.emplace_back(pair.substr(eq + 1));
    out.push_back(percent_decoded(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::vector<std::string> session_secrets(auth::SharedAuthState& session,
                                         const std::vector<std::string>& before) {
  std::vector<std::string> out = before;
  auto state = session.read();
  if (state->access_token) out.push_back(*state->access_token);
  if (state->refresh_token) out.push_back(*state->refresh_token);
  return out;
}

namespace {

// `text` without `link`'s query as the link writes it and as the HTTP
// client's parser writes it, with or without its "?".
std::string erase_link_query(std::string text, std::string_view link) {
  auto erase_all = [&text](std::string_view part) {
    if (part.size() < 2) return;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
      text.erase(at, part.size());
  };
  auto drop_query_of = [&](std::string_view form) {
    auto q = form.find('?');
    if (q == std::string_view::npos) return;
    std::string_view query = form.substr(q);
    erase_all(query);            // "?a=1&b=2", as the link shows it
    erase_all(query.substr(1));  // the same without its "?"
  };
  drop_query_of(link);
  if (auto parsed = url::parse(link)) drop_query_of(parsed->href());
  return text;
}

// The parameters of `link`'s query and their values, in the link's form
// and in the parser's normalised form.
std::vector<std::string> link_secrets(std::string_view link) {
  std::vector<std::string> secrets = link_query_secrets(link);
  if (auto parsed = url::parse(link)) {
    for (auto& secret : link_query_secrets(parsed->href())) secrets.push_back(std::move(secret));
  }
  return secrets;
}

// Where the reader's account of a syntax error quotes the text it stopped in.
constexpr std::string_view kLastRead = "; last read: ";

}  // namespace

std::string without_link_query(std::string text, std::string_view link) {
  return report::without_secrets(erase_link_query(std::move(text), link), link_secrets(link));
}

ReplyQuoter::ReplyQuoter(auth::SharedAuthState& session) : session_(session) {
  add_session_tokens();
}

void ReplyQuoter::add_session_tokens() {
  scrubber_.add(session_secrets(session_));
}

void ReplyQuoter::add_link(std::string_view link) {
  if (std::find(links_.begin(), links_.end(), link) != links_.end()) return;
  links_.emplace_back(link);
  scrubber_.add(link_secrets(link));
}

std::string ReplyQuoter::scrub(std::string text) const {
  for (const auto& link : links_) text = erase_link_query(std::move(text), link);
  return scrubber_(std::move(text));
}

std::string ReplyQuoter::quote(std::string_view reply) const {
  return net::quoted_reply_text(scrub(std::string(reply)));
}

std::string ReplyQuoter::refused(const http::Response& reply) const {
  if (reply.status >= 300 && reply.status < 400) return "redirect not followed";
  return quote(reply.body);
}

std::string ReplyQuoter::complaint(std::string reader_message) const {
  if (auto at = reader_message.find(kLastRead); at != std::string::npos) reader_message.erase(at);
  return quote(reader_message);
}

namespace {

// One attempt; `quote` learns the secrets as they become known.
UploadResult<StoredUpload> store_file(auth::SharedAuthState& session, const fs::path& file,
                                      std::string_view storage_base_url,
                                      const std::optional<std::string>& remote_name,
                                      ReplyQuoter& quote) {
  if (auto checked = check_api_url(storage_base_url); !checked)
    return fail("Refusing upload to untrusted storage API URL: " + checked.error().message());
  auto tokens = auth::read_session_tokens(session);
  if (!tokens) return fail(tokens.error().message());

  struct stat meta {};
  if (::stat(file.c_str(), &meta) != 0)
    return fail("Recorded file does not exist: " + text::path_text(file), true);

  const std::string name = choose_remote_name(file, remote_name);
  const std::string url = service_endpoint(storage_base_url, "/storage/upload-link");
  QXR_LOG(Level::Debug, kUploadLogTarget, "requesting signed upload link from storage api");
  auto response = auth::send_authorized(
      session, tokens->access_token,
      [&](const std::string& token) { return request_upload_link(url, token, name); });
  quote.add_session_tokens();
  if (!response) return fail("Failed to request upload link: " + response.error().message());
  if (!response->is_success()) {
    return fail(fmt::format("Upload link request failed ({}): {}", response->status_text(),
                            quote.refused(*response)),
                is_terminal_status(static_cast<std::uint16_t>(response->status)));
  }
  auto link = parse_upload_link_response(response->body);
  if (!link) {
    // The reader's text may quote the reply.
    Error decoding("error decoding response body", Error(quote.complaint(link.error().message())));
    return fail(fmt::format("Failed to parse upload link response: {} ({})", decoding.message(),
                            error_chain_text(decoding)));
  }
  QXR_LOG(Level::Debug, kUploadLogTarget, "received remote file name from storage api");
  quote.add_link(link->link);
  // The link is a credential and the recording private: neither goes out in
  // the clear. Nothing has been sent to the link yet.
  if (auto parsed = url::parse(link->link); parsed && parsed->scheme() != "https") {
    return fail("Refusing upload to a signed URL that does not use https: " +
                    without_link_query(link->link, link->link),
                true);
  }

  // The body is read from disk as it is sent, so memory stays flat whatever
  // the file's size.
  auto read = std::make_shared<BodyRead>();
  auto body = open_file_body(file, "application/octet-stream", read);
  if (!body) return fail("Failed to read local file for upload: " + body.error().message());
  const std::uint64_t bytes = *body->length;
  QXR_LOG(Level::Debug, kUploadLogTarget, fmt::format("read {} bytes from local recording", bytes));

  auto client = build_upload_client();
  if (!client) return fail(client.error().message());
  const std::uint64_t deadline = signed_upload_deadline_secs(link->link);
  QXR_LOG(Level::Debug, kUploadLogTarget, "starting signed-URL upload", {"bytes", bytes},
          {"deadline_secs", deadline});

  http::Request put;
  put.method = "PUT";
  put.url = link->link;
  put.body = std::move(body).value();
  put.timeouts.total = std::chrono::seconds(deadline);
  auto sent = client->send(put);
  if (!sent) {
    return fail(quote.scrub(fmt::format("Failed to upload to signed URL: {} ({})",
                                        sent.error().message(), error_chain_text(sent.error()))));
  }
  if (!sent->is_success()) {
    const std::string reply = quote.refused(*sent);
    // The whole body read is searched, not only the part the text quotes.
    bool terminal = is_terminal_status(static_cast<std::uint16_t>(sent->status)) &&
                    !is_expired_link_error(sent->body);
    return fail(fmt::format("Upload to signed URL failed ({}): {}", sent->status_text(), reply),
                terminal);
  }
  if (auto incomplete = incomplete_body_text(*sent)) {
    return fail(
        fmt::format("Upload to signed URL failed ({}): {}", sent->status_text(), *incomplete));
  }
  // A server (or a proxy before it) may answer 2xx for less than it was
  // sent: what the store says it holds must be what was read from the file.
  auto quoted = [&quote](std::string_view text) { return quote.quote(text); };
  auto sent_md5 = [&read] { return md5_of_sent(*read); };
  if (auto mismatch = stored_object_mismatch(*sent, read->bytes, read->digest, sent_md5, quoted)) {
    return fail(
        fmt::format("Upload to signed URL failed ({}): {}", sent->status_text(), *mismatch));
  }
  QXR_LOG(Level::Debug, kUploadLogTarget, "storage upload completed successfully",
          {"checksum_confirmed", names_stored_checksum(*sent)});
  return StoredUpload{link->file_name, read->file};
}

}  // namespace

UploadResult<StoredUpload> upload_file_to_storage(auth::SharedAuthState& session,
                                                  const fs::path& file,
                                                  std::string_view storage_base_url,
                                                  const std::optional<std::string>& remote_name) {
  ReplyQuoter quote(session);
  auto result = store_file(session, file, storage_base_url, remote_name, quote);
  if (result) return result;
  // A server or proxy may echo the request in its answer; the replies were
  // scrubbed before they were cut, the whole text is scrubbed once more.
  quote.add_session_tokens();
  return UploadFailure{quote.scrub(result.failure().message), result.failure().terminal};
}

UploadResult<std::string> upload_to_storage(auth::SharedAuthState& session, const fs::path& file,
                                            std::string_view storage_base_url,
                                            const std::optional<std::string>& remote_name) {
  auto stored = upload_file_to_storage(session, file, storage_base_url, remote_name);
  if (!stored) return stored.failure();
  return stored.value().file_name;
}

}  // namespace qxr::services
