// The audio host on PulseAudio (and PipeWire's pulse server). Devices are
// the server's sources; the default output device is the default sink,
// recorded through its monitor source. Every operation opens a connection of
// its own and closes it before it returns, so the program runs without a
// sound server and finds one that starts later. No connection has a thread
// of its own: the calling thread runs it. A stream keeps its connection,
// and its callbacks run on the thread that runs it (AudioStream::run), once
// a fragment for everything that came.
//
// Streams ask for the requested format at the requested rate and channel
// count and let the server convert, so a device's default configuration is
// its own rate and channel count in 32-bit float. A stream that follows the
// default device is moved by the server, which converts to the stream's
// format whatever the new device's is. A stream never asks the
// server to remix: it names the device's own speakers, arranged in WAVE
// channel-mask order when every one of them has a mask bit (the server then
// only reorders whole channels), else in the device's order.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"

namespace qxr::platform {
namespace {

constexpr const char* kClientName = "Quorvella AI";
// Fragments of about 50 ms: what the server is asked for, and how often a
// stream takes what came (shorter ones cost more wake-ups than they are
// worth to a recording).
constexpr std::uint32_t kFragmentMs = 50;
constexpr std::chrono::milliseconds kPass{kFragmentMs};
// After the end of the recording a stream's set-up may still finish within
// this long: a server that answers by then was only slower than the stop,
// one that does not has stalled.
constexpr std::chrono::milliseconds kSetUpGrace{1000};
// A move loses what the server records while it moves the stream, and the
// new device's latency may differ. So that a following stream's file stays
// in step with the clock, the data after a move is held back this long
// (a few fragments) from the first move of a burst, whatever later moves
// do, and delivered by then or at the stop; the rise of the lowest lag
// after the latest move over the lowest before the first is delivered as
// silence ahead of it, when it is at least kLeastGap and at most
// kLargestGap.
constexpr std::chrono::milliseconds kMoveWindow{200};
constexpr std::chrono::milliseconds kLeastGap{2};
constexpr std::chrono::seconds kLargestGap{5};

// The WAVE channel-mask bit of a speaker, or -1 when it has none. A mono
// channel counts as the front centre.
int mask_bit(pa_channel_position_t p) {
  switch (p) {
    case PA_CHANNEL_POSITION_FRONT_LEFT:
      return 0;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
      return 1;
    case PA_CHANNEL_POSITION_MONO:
    case PA_CHANNEL_POSITION_FRONT_CENTER:
      return 2;
    case PA_CHANNEL_POSITION_LFE:
      return 3;
    case PA_CHANNEL_POSITION_REAR_LEFT:
      return 4;
    case PA_CHANNEL_POSITION_REAR_RIGHT:
      return 5;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
      return 6;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
      return 7;
    case PA_CHANNEL_POSITION_REAR_CENTER:
      return 8;
    case PA_CHANNEL_POSITION_SIDE_LEFT:
      return 9;
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
      return 10;
    case PA_CHANNEL_POSITION_TOP_CENTER:
      return 11;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
      return 12;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
      return 13;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
      return 14;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return 15;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
      return 16;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return 17;
    default:
      return -1;
  }
}

constexpr pa_channel_position_t kBitSpeaker[] = {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};

// The mask of a device's speakers; 0 when one has no bit or two share one.
std::uint32_t channel_mask_of(const pa_channel_map& map) {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < map.channels; ++i) {
    int bit = mask_bit(map.map[i]);
    if (bit < 0 || (mask >> bit) & 1u) return 0;
    mask |= 1u << bit;
  }
  return mask;
}

// The channels of `mask` in bit order (a lone front centre as mono, as the
// device named it); false when they are not `channels`.
bool map_of_mask(std::uint32_t mask, unsigned channels, pa_channel_map& out) {
  pa_channel_map_init(&out);
  for (unsigned bit = 0; bit < std::size(kBitSpeaker); ++bit)
    if ((mask >> bit) & 1u) {
      if (out.channels == PA_CHANNELS_MAX) return false;
      out.map[out.channels++] = kBitSpeaker[bit];
    }
  if (out.channels != channels) return false;
  if (channels == 1 && out.map[0] == PA_CHANNEL_POSITION_FRONT_CENTER)
    out.map[0] = PA_CHANNEL_POSITION_MONO;
  return true;
}

AudioConfig config_of(const pa_sample_spec& spec, const pa_channel_map& map) {
  std::uint32_t mask = map.channels == spec.channels ? channel_mask_of(map) : 0;
  return AudioConfig{static_cast<std::uint16_t>(spec.channels), spec.rate, SampleFormat::F32, mask};
}

std::string text_or(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

std::string gone(const std::string& id) {
  return fmt::format("The audio device is no longer available: {}", id);
}

class PulseStream final : public AudioStream {
 public:
  static Result<std::unique_ptr<AudioStream>> open(const AudioDevice& device,
                                                   const StreamConfig& config, SampleFormat format,
                                                   StreamCallbacks callbacks);
  ~PulseStream() override;
  Status play() override;
  Status pause() override;
  void run(const StopWait& stop) override;

 private:
  PulseStream() = default;
  void on_read(std::size_t bytes);
  void on_state();
  void report(const std::string& description);
  // Following the default device, inside the connection's dispatch: a
  // change of the server's defaults asks for them; the answer names the
  // source to record (for a loopback, through the default sink's
  // information; for a microphone, once the source's information shows it
  // is not the sound of an output), and the stream is moved there unless it
  // records it already.
  void follow();
  void on_server_info(const pa_server_info* info);
  void on_default_sink(const pa_sink_info* info, int eol);
  void on_default_source(const pa_source_info* info, int eol);
  // A microphone stream whose default input is an output's monitor: it
  // follows nothing and records silence until a microphone is the default.
  void refuse_monitor(const std::string& name);
  void move_to(const std::string& source);
  void on_moved();
  // Hands `bytes` of samples on, keeping a following stream in step with
  // the clock across a move (see kMoveWindow).
  void take(const unsigned char* p, std::size_t bytes);
  // The lag now: frames the clock says are due, less those delivered and
  // `pending` bytes more.
  std::int64_t lag(std::chrono::steady_clock::time_point now, std::size_t pending) const;
  // Delivers what a move held back, ahead of it the silence that makes up
  // the time the move lost, and ends the hold.
  void release_held();
  void deliver(const unsigned char* p, std::size_t bytes);

  std::unique_ptr<pulse::Connection> connection_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_ = SampleFormat::F32;
  StreamCallbacks callbacks_;
  bool live_ = false;  // built: later failures go to the error callback
  bool closing_ = false;
  bool reported_ = false;
  std::vector<unsigned char> scratch_;  // holes, unaligned data and silence
  bool follow_ = false;
  bool loopback_ = false;  // follows the default sink's monitor
  std::string wanted_;     // the source the stream should record
  std::string current_;    // the source it records now
  // The clock of a following stream: frames a second and bytes a frame;
  // the first delivery's time; the frames delivered since; the lowest lag
  // in this second and the one before; after a move, the data held back,
  // since when (the first move of a hold: later moves do not lengthen it),
  // the lowest lag among what came after the latest move and the lowest
  // before the first.
  std::uint32_t rate_ = 0;
  std::size_t frame_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::int64_t delivered_ = 0;
  std::chrono::steady_clock::time_point second_;
  std::int64_t floor_now_ = INT64_MAX, floor_before_ = INT64_MAX;
  bool holding_ = false;
  std::vector<unsigned char> held_;
  std::chrono::steady_clock::time_point held_since_;
  std::int64_t held_floor_ = INT64_MAX, floor_at_move_ = INT64_MAX;
};

Result<std::unique_ptr<AudioStream>> PulseStream::open(const AudioDevice& device,
                                                       const StreamConfig& config,
                                                       SampleFormat format,
                                                       StreamCallbacks callbacks) {
  pa_sample_spec spec{};
  switch (format) {
    case SampleFormat::F32:
      spec.format = PA_SAMPLE_FLOAT32NE;
      break;
    case SampleFormat::I16:
      spec.format = PA_SAMPLE_S16NE;
      break;
    default:
      return Err("The sound server does not support this sample format");
  }
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
    return Err(fmt::format("Invalid stream configuration: {} channels at {} Hz", config.channels,
                           config.sample_rate));

  std::unique_ptr<PulseStream> s(new PulseStream());
  s->format_ = format;
  s->callbacks_ = std::move(callbacks);
  s->follow_ = config.follow_default;
  s->loopback_ = !device.output.empty();
  s->rate_ = config.sample_rate;
  s->frame_bytes_ = pa_frame_size(&spec);
  const pulse::Cancel cancel(config.stopping, true, kSetUpGrace);
  // A set-up that the end of the recording cut short says so, whichever
  // wait it was in.
  auto cut_short = [&](Error error) -> Error {
    if (!cancel.requested()) return error;
    return Err(
        fmt::format("Could not record from {}: the recording ended before the stream "
                    "started",
                    device.id));
  };
  auto connection = pulse::Connection::open(kClientName, pulse::kConnectTimeout, cancel);
  if (!connection) return cut_short(std::move(connection).error());
  s->connection_ = std::move(connection).value();

  // The device's own speakers: in mask order when a mask was asked for,
  // else as the device lists them; the server only remixes when the
  // stream's speakers differ from the device's. A following microphone
  // also learns whether it was given an output's monitor.
  const bool microphone = s->follow_ && !s->loopback_;
  std::optional<pulse::SourceInfo> source;
  if (config.channel_mask == 0 || microphone) {
    auto found = s->connection_->source(device.id);
    if (found && *found) source = **found;
  }
  pa_channel_map map;
  const pa_channel_map* wanted = nullptr;
  if (config.channel_mask != 0) {
    if (!map_of_mask(config.channel_mask, spec.channels, map))
      return Err(fmt::format("Invalid stream configuration: channel mask {:#x} for {} channels",
                             config.channel_mask, config.channels));
    wanted = &map;
  } else if (source && source->map.channels == spec.channels) {
    map = source->map;
    wanted = &map;
  }

  pa_context* ctx = s->connection_->context();
  s->stream_ = pa_stream_new(ctx, "Recording", &spec, wanted);
  if (s->stream_ == nullptr) return Err(s->connection_->error_text());
  pa_stream_set_state_callback(
      s->stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_state(); },
      s.get());
  pa_stream_set_read_callback(
      s->stream_,
      [](pa_stream*, std::size_t bytes, void* self) {
        static_cast<PulseStream*>(self)->on_read(bytes);
      },
      s.get());
  pa_context_set_state_callback(
      ctx, [](pa_context*, void* self) { static_cast<PulseStream*>(self)->on_state(); }, s.get());

  // The server is asked for the latency and fragments of kFragmentMs (it
  // keeps about half of it in the source and sends pieces of the other
  // half); what arrives is taken once a fragment (see run).
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize =
      static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
  // A stream that does not follow the default never follows its device
  // elsewhere: when the device goes, the stream fails and says so (the
  // server would otherwise move a monitor's stream to a microphone).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  if (!s->follow_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  auto refused = [&](const std::string& reason) {
    return cut_short(Err(fmt::format("Could not record from {}: {}", device.id, reason)));
  };
  if (pa_stream_connect_record(s->stream_, device.id.c_str(), &attr, flags) < 0)
    return refused(s->connection_->error_text());
  bool settled = s->connection_->wait_for(
      [&] { return pa_stream_get_state(s->stream_) != PA_STREAM_CREATING; },
      pulse::kConnectTimeout);
  if (!settled) return refused(pa_strerror(PA_ERR_TIMEOUT));
  if (pa_stream_get_state(s->stream_) != PA_STREAM_READY)
    return refused(s->connection_->error_text());
  s->live_ = true;
  if (s->follow_) {
    s->wanted_ = device.id;
    const char* now = pa_stream_get_device_name(s->stream_);
    s->current_ = now != nullptr ? now : device.id;
    pa_stream_set_moved_callback(
        s->stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_moved(); },
        s.get());
    pa_context_set_subscribe_callback(
        ctx,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
            static_cast<PulseStream*>(self)->follow();
        },
        s.get());
    if (pa_operation* op = pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    if (microphone && source && source->monitor_of_sink != PA_INVALID_INDEX)
      s->refuse_monitor(source->name);
    // The default may have changed since the device was chosen.
    s->follow();
  }
  return std::unique_ptr<AudioStream>(std::move(s));
}

void PulseStream::follow() {
  if (closing_) return;
  pa_operation* op = pa_context_get_server_info(
      connection_->context(),
      [](pa_context*, const pa_server_info* i, void* self) {
        static_cast<PulseStream*>(self)->on_server_info(i);
      },
      this);
  if (op != nullptr) pa_operation_unref(op);
}

void PulseStream::on_server_info(const pa_server_info* info) {
  if (closing_ || info == nullptr) return;
  const char* name = loopback_ ? info->default_sink_name : info->default_source_name;
  if (name == nullptr || *name == '\0') {
    wanted_.clear();
    report(loopback_ ? "The default output is gone and no other output can be recorded"
                     : "The default input is gone and no other input can be recorded");
    return;
  }
  pa_operation* op = nullptr;
  if (loopback_) {
    op = pa_context_get_sink_info_by_name(
        connection_->context(), name,
        [](pa_context*, const pa_sink_info* i, int eol, void* self) {
          static_cast<PulseStream*>(self)->on_default_sink(i, eol);
        },
        this);
  } else {
    op = pa_context_get_source_info_by_name(
        connection_->context(), name,
        [](pa_context*, const pa_source_info* i, int eol, void* self) {
          static_cast<PulseStream*>(self)->on_default_source(i, eol);
        },
        this);
  }
  if (op != nullptr) pa_operation_unref(op);
}

// A default that is gone again before it could be read (eol < 0): the next
// change says where to go.
void PulseStream::on_default_sink(const pa_sink_info* info, int eol) {
  if (closing_ || eol != 0 || info == nullptr) return;
  if (info->monitor_source_name == nullptr || *info->monitor_source_name == '\0') {
    wanted_.clear();
    report(fmt::format("The default output {} cannot be recorded", text_or(info->name)));
    return;
  }
  move_to(info->monitor_source_name);
}

void PulseStream::on_default_source(const pa_source_info* info, int eol) {
  if (closing_ || eol != 0 || info == nullptr) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) {
    refuse_monitor(text_or(info->name));
    return;
  }
  move_to(text_or(info->name));
}

void PulseStream::refuse_monitor(const std::string& name) {
  wanted_.clear();
  report(fmt::format(
      "The default input {} carries the sound of an output, not a microphone: it is not "
      "recorded",
      name));
}

void PulseStream::move_to(const std::string& source) {
  wanted_ = source;
  if (current_ == source) return;
  pa_operation* op = pa_context_move_source_output_by_name(
      connection_->context(), pa_stream_get_index(stream_), source.c_str(),
      [](pa_context*, int success, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        if (s->closing_ || success != 0) return;
        s->report(fmt::format("Could not move the recording to {}: {}", s->wanted_,
                              s->connection_->error_text()));
      },
      this);
  if (op == nullptr) {
    report(
        fmt::format("Could not move the recording to {}: {}", source, connection_->error_text()));
    return;
  }
  pa_operation_unref(op);
}

void PulseStream::on_moved() {
  if (closing_) return;
  const char* now = pa_stream_get_device_name(stream_);
  current_ = now != nullptr ? now : "";
  // A hold starts at the first move with the lowest lag before it; a move
  // while one holds neither lengthens it nor changes that lag, and the lag
  // after the move is measured afresh.
  if (!holding_) {
    floor_at_move_ = std::min(floor_now_, floor_before_);
    holding_ = first_.has_value() && floor_at_move_ != INT64_MAX;
    held_since_ = std::chrono::steady_clock::now();
  }
  held_floor_ = INT64_MAX;
}

void PulseStream::deliver(const unsigned char* p, std::size_t bytes) {
  const std::size_t sample = format_ == SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
  std::size_t count = bytes / sample;
  if (count == 0 || !callbacks_.data) return;
  if (format_ == SampleFormat::F32) {
    callbacks_.data(std::span<const float>(reinterpret_cast<const float*>(p), count));
  } else {
    callbacks_.data(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(p), count));
  }
}

std::int64_t PulseStream::lag(std::chrono::steady_clock::time_point now,
                              std::size_t pending) const {
  using namespace std::chrono;
  auto due = duration_cast<microseconds>(now - *first_).count() * rate_ / 1000000;
  return static_cast<std::int64_t>(due) - delivered_ -
         static_cast<std::int64_t>(pending / frame_bytes_);
}

void PulseStream::release_held() {
  if (!holding_) return;
  holding_ = false;
  std::int64_t made_up = 0;
  if (held_floor_ != INT64_MAX) {
    const std::int64_t gap = held_floor_ - floor_at_move_;
    const std::int64_t least = rate_ * kLeastGap.count() / 1000;
    const std::int64_t largest = rate_ * kLargestGap.count();
    if (gap >= least && gap <= largest) made_up = gap;
  }
  if (made_up > 0) {
    std::vector<unsigned char> silence(static_cast<std::size_t>(made_up) * frame_bytes_, 0);
    deliver(silence.data(), silence.size());
    delivered_ += made_up;
  }
  std::vector<unsigned char> held = std::move(held_);
  held_.clear();
  deliver(held.data(), held.size());
  delivered_ += static_cast<std::int64_t>(held.size() / frame_bytes_);
  // The lag the stream keeps from here: the lowest after the move, less
  // what was made up.
  if (held_floor_ != INT64_MAX) floor_now_ = floor_before_ = held_floor_ - made_up;
  second_ = std::chrono::steady_clock::now();
}

void PulseStream::take(const unsigned char* p, std::size_t bytes) {
  if (!follow_ || frame_bytes_ == 0 || rate_ == 0) {
    deliver(p, bytes);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!first_) first_ = second_ = now;
  if (holding_) {
    held_.insert(held_.end(), p, p + bytes);
    held_floor_ = std::min(held_floor_, lag(now, held_.size()));
    if (now - held_since_ >= kMoveWindow) release_held();
    return;
  }
  deliver(p, bytes);
  delivered_ += static_cast<std::int64_t>(bytes / frame_bytes_);
  if (now - second_ >= std::chrono::seconds(1)) {
    floor_before_ = floor_now_;
    floor_now_ = INT64_MAX;
    second_ = now;
  }
  floor_now_ = std::min(floor_now_, lag(now, 0));
}

PulseStream::~PulseStream() {
  if (connection_) {
    closing_ = true;
    pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  connection_.reset();
}

Status PulseStream::play() {
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(connection_->error_text());
  struct Outcome {
    bool ok = false;
  } outcome;
  pa_operation* op = pa_stream_cork(
      stream_, 0,
      [](pa_stream*, int success, void* o) { static_cast<Outcome*>(o)->ok = success != 0; },
      &outcome);
  QXR_TRY_STATUS(connection_->finish(op, "Could not start the stream"));
  if (!outcome.ok) return Err(connection_->error_text());
  return {};
}

void PulseStream::run(const StopWait& stop) {
  // One wake-up a fragment: the server sends a piece each time the device
  // renders (every few milliseconds behind a low-latency player), and all
  // of them are taken at once. A late wake-up does not bunch the next ones.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kPass;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (stop(std::chrono::ceil<std::chrono::milliseconds>(next - now))) return;
    connection_->dispatch_pending();
    // A hold ends on time also when nothing came after the move.
    if (holding_ && std::chrono::steady_clock::now() - held_since_ >= kMoveWindow) release_held();
  }
}

// A pause comes just before the stream is closed: what came last and what a
// move held back are delivered, and the server is told without waiting for
// its answer, so a server that has stopped answering cannot hold up the end
// of a recording.
Status PulseStream::pause() {
  if (live_ && !closing_) connection_->dispatch_pending();
  release_held();
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(connection_->error_text());
  pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr);
  if (op == nullptr) return Err("Could not pause the stream: " + connection_->error_text());
  pa_operation_unref(op);
  connection_->dispatch_pending();  // sends it
  return {};
}

void PulseStream::on_state() {
  if (closing_ || !live_) return;
  bool failed = !PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_->context()));
  if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) failed = true;
  if (failed) report(connection_->error_text());
}

void PulseStream::report(const std::string& description) {
  if (reported_) return;
  reported_ = true;
  if (callbacks_.error) callbacks_.error(description);
}

void PulseStream::on_read(std::size_t) {
  const std::size_t sample = format_ == SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      report(connection_->error_text());
      return;
    }
    if (bytes == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Away from the default device (the server moved the stream when its
    // device went, or a move is under way) the stream delivers silence.
    const bool away = follow_ && current_ != wanted_;
    if (away || data == nullptr || reinterpret_cast<std::uintptr_t>(data) % sample != 0) {
      // A hole (data lost by the server) reads as silence.
      scratch_.assign(bytes, 0);
      if (data != nullptr && !away) std::memcpy(scratch_.data(), data, bytes);
      p = scratch_.data();
    }
    take(p, bytes);
    pa_stream_drop(stream_);
  }
}

class PulseHost final : public AudioHost {
 public:
  Result<std::optional<AudioDevice>> default_input_device() override {
    QXR_TRY(auto c, pulse::Connection::open(kClientName));
    QXR_TRY(auto server, c->server_info());
    if (server.default_source.empty()) return std::optional<AudioDevice>();
    QXR_TRY(auto source, c->source(server.default_source));
    if (!source) return std::optional<AudioDevice>();
    return std::optional<AudioDevice>(AudioDevice{source->name, source->description, {}});
  }

  Result<std::optional<AudioDevice>> default_output_device() override {
    QXR_TRY(auto c, pulse::Connection::open(kClientName));
    QXR_TRY(auto server, c->server_info());
    if (server.default_sink.empty()) return std::optional<AudioDevice>();
    QXR_TRY(auto sink, c->sink(server.default_sink));
    if (!sink || sink->monitor_source.empty()) return std::optional<AudioDevice>();
    return std::optional<AudioDevice>(
        AudioDevice{sink->monitor_source, sink->description, sink->name});
  }

  Result<AudioConfig> default_input_config(const AudioDevice& device) override {
    QXR_TRY(auto c, pulse::Connection::open(kClientName));
    QXR_TRY(auto source, c->source(device.id));
    if (!source) return Err(gone(device.id));
    return config_of(source->spec, source->map);
  }

  Result<AudioConfig> default_output_config(const AudioDevice& device) override {
    if (device.output.empty()) return Err("Not an output device: " + device.id);
    QXR_TRY(auto c, pulse::Connection::open(kClientName));
    QXR_TRY(auto sink, c->sink(device.output));
    if (!sink) return Err(gone(device.output));
    return config_of(sink->spec, sink->map);
  }

  Result<std::vector<InputDeviceEntry>> input_devices() override {
    QXR_TRY(auto c, pulse::Connection::open(kClientName));
    QXR_TRY(auto sources, c->sources());
    std::vector<InputDeviceEntry> out;
    for (const auto& s : sources) {
      InputDeviceEntry entry;
      entry.device = AudioDevice{s.name, s.description, {}};
      entry.configs = std::vector<AudioConfig>{config_of(s.spec, s.map)};
      out.push_back(std::move(entry));
    }
    return out;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                          const StreamConfig& config,
                                                          SampleFormat format,
                                                          StreamCallbacks callbacks) override {
    return PulseStream::open(device, config, format, std::move(callbacks));
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_system_audio_host() {
  return std::make_unique<PulseHost>();
}

}  // namespace qxr::platform
