// The set-up hook and the second-instance callback that start-up hands to
// the shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/app_handle.h"

namespace qxr {

// Runs once when the shell has built the application: publishes the
// application handle, then writes the start-up log lines.
void setup_app(const AppHandle& app);

// Runs in the running instance for every later start: brings window "main"
// forward and emits "deep-link-received" with [ARG] for every argument that
// begins with "quorvella://".
void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

inline constexpr std::string_view kDeepLinkPrefix = "quorvella://";

// `text` for the log: the query and fragment of a URL-like argument (one
// holding "://") replaced by "[redacted]", since deep links carry sign-in
// results.
std::string redact_link(std::string_view text);

}  // namespace qxr
