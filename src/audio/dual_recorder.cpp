#include "audio/dual_recorder.h"

#include <bit>
#include <cmath>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/text.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::audio {
namespace {

constexpr const char* kLogTarget = "app_lib::audio::dual_recorder";

const char* capture_name(CaptureKind kind) {
  return kind == CaptureKind::Microphone ? "microphone" : "loopback";
}

// A stream that never delivered: said on the console, logged (so it reaches
// error reports) and told to the page; the recording goes on with the other
// capture.
void report_capture_failure(CaptureKind kind, const std::string& description,
                            const AppHandle& app) {
  telemetry::err_line(fmt::format("Audio stream error: {}", description));
  QXR_LOG(log::Level::Error, kLogTarget, "audio capture failed", {"capture", capture_name(kind)},
          {"error", description});
  (void)app.emit("audio-recording-warning",
                 json::sorted(Json{{"code", "CAPTURE_FAILED"}, {"capture", capture_name(kind)}}));
}

// A write that failed: its file ends there, and the page is told once.
void report_write_failure(CaptureKind kind, const std::string& description, const AppHandle& app) {
  telemetry::err_line(
      fmt::format("Audio file write failed ({}): {}", capture_name(kind), description));
  QXR_LOG(log::Level::Error, kLogTarget, "audio file write failed", {"capture", capture_name(kind)},
          {"error", description});
  (void)app.emit("audio-recording-warning", json::sorted(Json{{"capture", capture_name(kind)},
                                                              {"code", "WRITE_FAILED"},
                                                              {"error", description}}));
}

// The data callback of one capture: drops buffers once the session ends or
// while it is paused, converts integer samples to floats and writes them.
struct OnInput {
  std::shared_ptr<std::atomic<bool>> capture_active;
  std::shared_ptr<std::atomic<bool>> should_record;
  WriterCell writer;
  SampleWriter write;

  void operator()(const platform::SampleSlice& slice) const {
    if (!capture_active->load(std::memory_order_relaxed)) return;
    if (!should_record->load(std::memory_order_relaxed)) return;
    std::vector<float> converted;
    std::span<const float> floats;
    if (const auto* f = std::get_if<std::span<const float>>(&slice)) {
      floats = *f;
    } else if (const auto* i = std::get_if<std::span<const std::int16_t>>(&slice)) {
      converted.reserve(i->size());
      for (auto x : *i) converted.push_back(sample_from_i16(x));
      floats = converted;
    } else {
      const auto& u = std::get<std::span<const std::uint16_t>>(slice);
      converted.reserve(u.size());
      for (auto x : u) converted.push_back(sample_from_u16(x));
      floats = converted;
    }
    auto guard = writer->lock();
    if (guard.poisoned() || !*guard) return;
    write(**guard, floats);
  }
};

Status run_capture_thread(const CaptureSpec& spec, OnInput on_input, rt::OneShotReceiver<bool> stop,
                          const std::shared_ptr<std::atomic<bool>>& stopping,
                          const SessionTiming& timing, const AppHandle& app) {
  using platform::SampleFormat;
  if (spec.format != SampleFormat::I16 && spec.format != SampleFormat::U16 &&
      spec.format != SampleFormat::F32)
    return Err("Unsupported sample format");
  // A stop that came before the stream was asked for ends nothing that
  // failed.
  if (stopping->load()) return {};
  // A stream that fails while the session records (its device removed, the
  // sound server gone) delivers nothing more: told as a capture that fails
  // at the start is. Once the session ends, only the line is printed.
  // The end of the session also ends a set-up that still waits on the
  // server.
  platform::StreamConfig config = spec.config;
  config.stopping = stopping.get();
  platform::StreamCallbacks callbacks{
      std::move(on_input), [kind = spec.kind, stopping, app](const std::string& description) {
        if (!stopping->load())
          report_capture_failure(kind, description, app);
        else
          telemetry::err_line(fmt::format("Audio stream error: {}", description));
      }};
  QXR_TRY(auto stream, platform::audio_host().build_input_stream(spec.device, config, spec.format,
                                                                 std::move(callbacks)));
  if (stopping->load()) return {};
  QXR_TRY_STATUS(stream->play());
  stream->run([&stop](std::chrono::milliseconds wait) {
    (void)stop.recv_for(wait);
    return stop.ready();
  });
  (void)stream->pause();
  std::this_thread::sleep_for(timing.stream_close_pause);
  return {};
}

}  // namespace

void RecorderLevels::zero() {
  current_level.store(0, std::memory_order_relaxed);
  max_level.store(0, std::memory_order_relaxed);
  samples_processed.store(0, std::memory_order_relaxed);
}

float RecorderLevels::current() const {
  return std::bit_cast<float>(current_level.load(std::memory_order_relaxed));
}

float RecorderLevels::max() const {
  return std::bit_cast<float>(max_level.load(std::memory_order_relaxed));
}

void RecorderLevels::record(float peak, std::uint64_t samples) {
  current_level.store(std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed);
  std::uint32_t seen = max_level.load(std::memory_order_relaxed);
  while (std::bit_cast<float>(seen) < peak &&
         !max_level.compare_exchange_weak(seen, std::bit_cast<std::uint32_t>(peak),
                                          std::memory_order_relaxed)) {
  }
  samples_processed.fetch_add(samples, std::memory_order_relaxed);
}

float sample_from_i16(std::int16_t x) {
  return static_cast<float>(x) / 32767.0f;
}

float sample_from_u16(std::uint16_t x) {
  return static_cast<float>(x) / 65535.0f * 2.0f + -1.0f;
}

float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    float a = std::fabs(s);
    if (a > peak) peak = a;
  }
  return peak;
}

std::uint64_t silence_ms(std::uint64_t now_ms, std::uint64_t last_sound_ms) {
  return now_ms > last_sound_ms ? now_ms - last_sound_ms : 0;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void SampleWriter::operator()(WavWriter& writer, std::span<const float> samples) const {
  const bool failed_before = writer.failure().has_value();
  const std::uint64_t in_file = writer.samples_in_file();
  writer.write_samples(samples);
  float peak = peak_of(samples);
  if (peak > kSoundThreshold) last_sound_ms->store(elapsed_ms(session_start));
  levels->record(peak, writer.samples_in_file() - in_file);
  if (!failed_before && writer.failure()) report_write_failure(kind, *writer.failure(), app);
}

Result<rt::Thread> spawn_named_thread(std::string name, rt::Task body) {
  return rt::Thread::spawn(std::move(name), std::move(body));
}

Result<CaptureThread> spawn_capture_thread(CaptureSpec spec, const SessionShared& shared,
                                           WriterCell writer, const SessionTiming& timing,
                                           const AppHandle& app, const ThreadSpawner& spawn) {
  auto [sender, receiver] = rt::oneshot<bool>();
  OnInput on_input{
      shared.capture_active, shared.should_record, std::move(writer),
      SampleWriter{shared.last_sound_ms, shared.session_start, shared.levels, spec.kind, app}};
  QXR_TRY(rt::Thread thread,
          spawn("audio-capture", [spec = std::move(spec), on_input = std::move(on_input),
                                  receiver = std::move(receiver), stopping = shared.stopping,
                                  timing, app]() mutable {
            Status ended = run_capture_thread(spec, std::move(on_input), std::move(receiver),
                                              stopping, timing, app);
            if (!ended) report_capture_failure(spec.kind, ended.error().message(), app);
          }));
  return CaptureThread{std::move(sender), std::move(thread)};
}

Status spawn_silence_watchdog(const SessionShared& shared, const SessionTiming& timing,
                              const AppHandle& app, const ThreadSpawner& spawn) {
  QXR_TRY(rt::Thread thread, spawn("audio-watchdog", [shared, timing, app] {
            bool warned = false;
            for (;;) {
              std::this_thread::sleep_for(timing.watchdog_tick);
              if (!shared.capture_active->load()) return;
              std::uint64_t now = elapsed_ms(shared.session_start);
              // Time spent paused is not silence.
              if (!shared.should_record->load()) shared.last_sound_ms->store(now);
              std::uint64_t silence = silence_ms(now, shared.last_sound_ms->load());
              if (silence < timing.silence_ms || warned) continue;
              telemetry::out_line("[dual_recorder] no audio for 15s — warning frontend");
              (void)app.emit("audio-recording-warning", Json{{"code", "NO_AUDIO_15_SECONDS"}});
              warned = true;
            }
          }));
  thread.detach();
  return {};
}

namespace {

// Tells both captures to stop, joins them (mic first), then clears the
// session's flag: no callback holds a writer afterwards.
void stop_captures(DualRecording& session) {
  if (session.stopping) session.stopping->store(true);
  std::vector<CaptureThread> taken;
  for (auto* capture : {&session.mic_capture, &session.loopback_capture}) {
    if (!*capture) continue;
    taken.push_back(std::move(**capture));
    capture->reset();
    (void)taken.back().stop_signal.send(true);
  }
  for (auto& capture : taken)
    if (capture.thread.joinable()) capture.thread.join();
  if (session.capture_active) session.capture_active->store(false);
}

// Takes each writer out of its cell and hands it to `end`; a broken cell
// keeps its writer, finalized when the cell goes.
template <class End>
void end_writers(DualRecording& session, End end) {
  for (auto* cell : {&session.mic_writer, &session.loopback_writer}) {
    if (!*cell) continue;
    auto guard = (*cell)->lock();
    if (guard.poisoned() || !*guard) continue;
    std::unique_ptr<WavWriter> writer = std::move(*guard);
    end(*writer);
  }
}

}  // namespace

PathPair stop_dual_recording(DualRecording session) {
  stop_captures(session);
  end_writers(session, [](WavWriter& w) { (void)w.finalize(); });
  session.mic_claim.release();
  session.loopback_claim.release();
  return {session.mic_path, session.loopback_path};
}

void abandon_dual_recording(DualRecording session) {
  stop_captures(session);
  end_writers(session, [](WavWriter& w) { w.discard(); });
  session.mic_claim.release();
  session.loopback_claim.release();
}

PathPair dual_paths_for(const std::filesystem::path& output_path) {
  // Separators at the end name no component of their own: the stem of
  // ".../meeting/" is "meeting", in the folder above it.
  std::string text = output_path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  std::filesystem::path folder = trimmed.parent_path();
  if (folder.empty()) folder = ".";
  std::string stem = trimmed.stem().string();
  std::string name = trimmed.filename().string();
  if (stem.empty() || name == "." || name == ".." || !text::is_valid_utf8(stem)) stem = "recording";
  return {folder / (stem + "_mic.wav"), folder / (stem + "_loopback.wav")};
}

}  // namespace qxr::audio
