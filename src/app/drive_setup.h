// What the headless driver shares with the program's start-up besides the
// managed state and the dispatcher.
#pragma once

#include <filesystem>
#include <optional>

#include "dispatch/app_handle.h"

namespace qxr {

// Before the managed state: error reporting, the crash handler and logging,
// as the program sets them up. `extra_report_ca` is a certificate authority
// the report transport trusts besides the system's (a test receiver's).
void prepare_driver_process(std::optional<std::filesystem::path> extra_report_ca = std::nullopt);
// Before the driver exits: flushes the log file and sends queued reports, so
// a test reads every line the run wrote. (The program itself ends without
// releasing them.)
void finish_driver_process();
// After the dispatcher is ready: the set-up hook's steps that need no window.
// QXR_TEST_SECRET_STORE_LIMIT_MS, when set, is the time limit of every call
// to the secret store.
void after_driver_setup(const AppHandle& app);

}  // namespace qxr
