// A signed-in session against the fake back end, for the upload suites: the
// refresh and upload clients trust the back end's authority, tokens are kept
// in memory, and every log line (at trace level) and every event is captured
// so a test can check that no token or signed link leaks into them.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth_client.h"
#include "auth/auth_state.h"
#include "auth/fakes.h"
#include "auth/persisted_auth.h"
#include "dispatch/app_handle.h"
#include "fixtures/captured_events.h"
#include "fixtures/fake_backend.h"
#include "fixtures/temp_dir.h"
#include "net/upload_http.h"
#include "telemetry/logging.h"

namespace qxr::testing {

// Distinctive token texts, so that a leak cannot hide behind a short word.
inline const std::string kAccessToken = "acc0-71c9e2";
inline const std::string kRefreshToken = "ref0-0b5a83";

inline std::string base64_of(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Every byte of `text` as a JSON \u escape.
inline std::string unicode_escaped(const std::string& text) {
  std::string out;
  char escape[8];
  for (unsigned char c : text) {
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    out += escape;
  }
  return out;
}

// What shows of `token` in a text that leaks it in one of the encodings a
// server may echo: as it is, with its "-" percent-encoded, as \u escapes,
// and the base64 characters that the token alone decides at each of the
// three alignments (standard and URL-safe). A text is searched for them
// with its line breaks removed.
inline std::vector<std::string> leak_forms(const std::string& token) {
  std::string partial;
  for (char c : token) partial += c == '-' ? std::string("%2D") : std::string(1, c);
  std::vector<std::string> forms = {token, partial, unicode_escaped(token)};
  for (std::size_t align = 0; align < 3; ++align) {
    std::string encoded = base64_of(std::string(align, '\0') + token + std::string(2, '\0'));
    std::size_t first = (8 * align + 5) / 6, end = 8 * (align + token.size()) / 6;
    std::string core = encoded.substr(first, end - first);
    forms.push_back(core);
    for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
    forms.push_back(core);
  }
  return forms;
}

// A reply that echoes `token` in several encodings at once: the base64 of
// the Authorization header broken by a line break, the token partly
// percent-encoded, and in \u escapes.
inline std::string echoed_in_encodings(const std::string& token) {
  std::string header = base64_of("Authorization: Bearer " + token);
  header.insert(header.size() - 6, "\r\n");
  std::string partial;
  for (char c : token) partial += c == '-' ? std::string("%2D") : std::string(1, c);
  return "seen " + header + " then " + partial + " and " + unicode_escaped(token);
}

class BackendSession : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_events_and_logs();
    {
      std::lock_guard lock(captured().m);
      captured().events.clear();
      captured().log_lines.clear();
    }
    auth::forget_last_refresh();
    auto trust = [ca = backend_.ca_file()](http::ClientOptions& o) { o.extra_ca_file = ca; };
    auth::set_refresh_client_hook(trust);
    net::set_upload_client_hook(trust);
    sign_in();
  }

  void TearDown() override {
    auth::set_refresh_client_hook(nullptr);
    net::set_upload_client_hook(nullptr);
    std::vector<std::string> secrets = {"acc-fresh-", "ref-fresh-"};
    for (const auto& token : {kAccessToken, kRefreshToken})
      for (auto& form : leak_forms(token)) secrets.push_back(std::move(form));
    for (const auto& link : backend_.requests("upload-link")) {
      if (!link.contains("link")) continue;
      std::string text = link["link"].get<std::string>();
      secrets.push_back(text.substr(text.find("X-Goog-Signature=")));
    }
    for (auto text : texts_to_scan()) {
      // Line breaks, as they are or as escapes, do not hide a leak.
      std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
      for (std::string_view escape : {"\\r", "\\n"})
        for (auto at = text.find(escape); at != std::string::npos; at = text.find(escape, at))
          text.erase(at, escape.size());
      for (const auto& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos)
            << "a secret leaked (" << secret << "): " << text;
    }
  }

  // Every log line and event seen, plus what the test added with scan().
  std::vector<std::string> texts_to_scan() {
    std::lock_guard lock(captured().m);
    std::vector<std::string> out = captured().log_lines;
    for (const auto& [name, payload] : captured().events) out.push_back(json::compact(payload));
    out.insert(out.end(), scanned_.begin(), scanned_.end());
    return out;
  }
  void scan(const std::string& text) { scanned_.push_back(text); }

  void sign_in() {
    *session_.write() =
        auth::AuthState{kAccessToken, kRefreshToken, backend_.service_url(), 4102444800};
    ASSERT_TRUE(auth::save_persisted_auth(kAccessToken, kRefreshToken, backend_.service_url()));
  }

  bool logged(std::string_view text) {
    std::lock_guard lock(captured().m);
    for (const auto& line : captured().log_lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  ScopedMemorySecretStore store_;
  FakeBackend backend_;
  TempDir dir_;
  auth::SharedAuthState session_;

 private:
  std::vector<std::string> scanned_;
};

}  // namespace qxr::testing
