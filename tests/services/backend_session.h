// A signed-in session against the fake back end, for the upload suites: the
// refresh and upload clients trust the back end's authority, tokens are kept
// in memory, and every log line (at trace level) and every event is captured
// so a test can check that no token or signed link leaks into them.
#pragma once

#include <gtest/gtest.h>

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
    std::vector<std::string> secrets = {kAccessToken, kRefreshToken, "acc-fresh-", "ref-fresh-"};
    for (const auto& link : backend_.requests("upload-link")) {
      if (!link.contains("link")) continue;
      std::string text = link["link"].get<std::string>();
      secrets.push_back(text.substr(text.find("X-Goog-Signature=")));
    }
    for (const auto& text : texts_to_scan())
      for (const auto& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret leaked: " << text;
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
