// Times of the start-up steps, for finding where a start spends its time.
// Each step is logged at debug level under the target "app_lib::startup"
// with the milliseconds since the kernel started the process, and the
// marking thread's milliseconds on a CPU and waiting for one by then
// (`cpu_ms`, `queued_ms`; the rest of `ms` it was blocked):
//
//   QXR_LOG="warn,app_lib::startup=debug" quorvella-ai
//
// Steps marked before logging is set up are held and logged once it is.
#pragma once

#include <string_view>

namespace qxr::telemetry {

// Records that start-up has reached `step` (a string literal).
void mark_startup_step(std::string_view step);

// Logs the steps held so far; called once logging is installed.
void flush_startup_steps();

}  // namespace qxr::telemetry
