// The two-file capture session: the microphone and the loopback of the
// default output, each on a capture thread of its own that owns its stream,
// each written to its own WAV file, and a watchdog that warns the page once
// when neither has carried sound for 15 seconds.
//
// The session's threads and the audio host's callback threads never take
// the recorder's mutex or its cells' locks; they share only the session's
// flags, clock and writer cells.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_writer.h"
#include "core/json.h"
#include "core/runtime.h"
#include "dispatch/app_handle.h"
#include "platform/audio.h"
#include "recordings/claim.h"

namespace qxr::audio {

// (microphone file, loopback file)
using PathPair = std::pair<std::filesystem::path, std::filesystem::path>;

// The level cells the page reads: floats stored as their bit patterns.
struct RecorderLevels {
  std::atomic<std::uint32_t> current_level{0};
  std::atomic<std::uint64_t> samples_processed{0};
  std::atomic<std::uint32_t> max_level{0};
  void zero();
  float current() const;
  float max() const;
  // One written buffer: its peak becomes the current level, raises the
  // maximum, and its samples are counted.
  void record(float peak, std::uint64_t samples);
};

struct SessionTiming {
  std::chrono::milliseconds watchdog_tick{1000};
  std::uint64_t silence_ms = 15000;
  std::chrono::milliseconds reset_pause{500};
  std::chrono::milliseconds stream_close_pause{50};
};

// A sample counts as sound above this absolute value.
inline constexpr float kSoundThreshold = 0.001f;

float sample_from_i16(std::int16_t x);
float sample_from_u16(std::uint16_t x);
// The largest absolute value (NaN ignored; 0 for an empty buffer).
float peak_of(std::span<const float> samples);
// Silence at `now_ms` after the last sound at `last_sound_ms` (0 when the
// sound is later).
std::uint64_t silence_ms(std::uint64_t now_ms, std::uint64_t last_sound_ms);
// Whole milliseconds from `start` to now.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// What both captures and the watchdog of one session share.
struct SessionShared {
  std::shared_ptr<std::atomic<bool>> capture_active = std::make_shared<std::atomic<bool>>(true);
  // Set as the stop begins: a stream still being set up gives up, and a
  // capture takes what came last and ends.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> should_record;  // the recorder's pause flag
  std::shared_ptr<RecorderLevels> levels;
  std::chrono::steady_clock::time_point session_start = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::uint64_t>> last_sound_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

using WriterCell = std::shared_ptr<rt::Mutex<std::unique_ptr<WavWriter>>>;

// Which file a capture writes.
enum class CaptureKind { Microphone, Loopback };

// Writes one buffer to a capture's file, stamps the last sound and counts
// the samples that reached the file. The first write that fails ends the
// file (see WavWriter) and is reported: "Audio file write failed ({}): {}"
// on standard error, an error log and the warning "WRITE_FAILED" with the
// capture and the system's description.
struct SampleWriter {
  std::shared_ptr<std::atomic<std::uint64_t>> last_sound_ms;
  std::chrono::steady_clock::time_point session_start;
  std::shared_ptr<RecorderLevels> levels;
  CaptureKind kind = CaptureKind::Microphone;
  AppHandle app;
  void operator()(WavWriter& writer, std::span<const float> samples) const;
};

struct CaptureThread {
  rt::OneShotSender<bool> stop_signal;
  rt::Thread thread;
};

// Starts a session's thread: rt::Thread::spawn, or what a test puts in its
// place to make a start fail.
using ThreadSpawner = std::function<Result<rt::Thread>(std::string name, rt::Task body)>;
Result<rt::Thread> spawn_named_thread(std::string name, rt::Task body);

struct DualRecording {
  std::shared_ptr<std::atomic<bool>> capture_active;
  std::shared_ptr<std::atomic<bool>> stopping;
  WriterCell mic_writer;
  WriterCell loopback_writer;
  std::optional<CaptureThread> mic_capture;
  std::optional<CaptureThread> loopback_capture;
  std::filesystem::path mic_path;
  std::filesystem::path loopback_path;
  // The claims on both names, held until both files are finalized.
  recordings::OutputClaim mic_claim;
  recordings::OutputClaim loopback_claim;
};

struct CaptureSpec {
  CaptureKind kind;
  platform::AudioDevice device;
  platform::StreamConfig config;
  platform::SampleFormat format;
};

// Starts a capture thread ("audio-capture"): it builds the stream, runs it
// and holds it until the stop signal. A stream that cannot be built or
// played is reported ("Audio stream error: {}" on standard error, an error
// log and the warning "CAPTURE_FAILED"); the thread then ends. A thread that
// cannot be started is the system's error.
Result<CaptureThread> spawn_capture_thread(CaptureSpec spec, const SessionShared& shared,
                                           WriterCell writer, const SessionTiming& timing,
                                           const AppHandle& app, const ThreadSpawner& spawn);

// Starts the silence watchdog ("audio-watchdog"), detached; the system's
// error when it cannot be started.
Status spawn_silence_watchdog(const SessionShared& shared, const SessionTiming& timing,
                              const AppHandle& app, const ThreadSpawner& spawn);

// Ends the session: both captures told to stop, each ending with what came
// last, then joined (mic first); the session's flag cleared; both files
// finalized, then both names released. Never fails, prints nothing.
PathPair stop_dual_recording(DualRecording session);

// Ends a session that could not be started in full: the captures it has
// are stopped and joined, both files removed (where their names still name
// them), both names released.
void abandon_dual_recording(DualRecording session);

// The session's two file names for an output path.
PathPair dual_paths_for(const std::filesystem::path& output_path);

}  // namespace qxr::audio
