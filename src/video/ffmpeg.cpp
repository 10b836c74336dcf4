/*
 * Locates the FFmpeg binary and runs it as a child process for the module's media work: combines
 * that report live progress, stream-length and packet probes, reading formats from the banner,
 * checks of decoded windows, and the one-time choice of an H.264 encoder. Each probe parses
 * FFmpeg's text output: key=value progress lines on standard output, the banner on standard error,
 * or framecrc listings. The parsers are pure functions over strings, apart from the one input they
 * are handed. run_ffmpeg_with_progress reads progress on the calling thread while a separate
 * thread drains standard error, so neither pipe fills and stalls the child. The encoder is chosen
 * once per process, either from an environment variable or by test encodes, and
 * spawn_encoder_probe can make that choice early on a low-priority thread.
 */
#include "video/ffmpeg.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/process.h"
#include "core/runtime.h"
#include "core/startup_gate.h"
#include "core/text.h"
#include "telemetry/console.h"

namespace qxr::video {

using telemetry::debug_quoted;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder above `p`, or none at the root (or for a bare name).
std::optional<fs::path> parent_of(const fs::path& p) {
  // A root such as "/" has no relative part and would be its own parent; answering none here is
  // what ends the upward search in locate_ffmpeg.
  if (!p.has_relative_path()) return std::nullopt;
  fs::path parent = p.parent_path();
  // A bare name such as "ffmpeg" has an empty parent, which also counts as none.
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Every search folder is checked for the same relative layout, binaries/linux/ffmpeg.
fs::path candidate_in(const fs::path& folder) {
  return folder / "binaries" / "linux" / "ffmpeg";
}

// An error while checking, such as a folder that can't be read, counts as absent and does not stop
// the search.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A progress line's value in seconds: "out_time_us=" or "out_time_ms="
// (both microseconds) followed by a decimal number.
std::optional<double> progress_microseconds(std::string_view line) {
  // Both prefixes are 12 characters, so a shorter line can't hold a value; "out_time_us=2500000"
  // returns 2500000, which callers divide by a million into 2.5 s.
  if (line.size() < 12) return std::nullopt;
  if (!line.starts_with("out_time_us=") && !line.starts_with("out_time_ms=")) return std::nullopt;
  std::string_view rest = text::trim_unicode(line.substr(12));
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The whole trimmed rest must be the number, so "12x" or an empty value gives none rather than a
  // partial parse.
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return value;
}

// A leading "+" is dropped because from_chars accepts no sign; a minus sign, a value above 32 bits
// or trailing text gives none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number filling `s` (spaces around it allowed), or none.
std::optional<double> parse_number(std::string_view s) {
  // Spaces are trimmed first and from_chars must then use every character: " 3.5" gives 3.5, while
  // "3.5s" gives none.
  s = text::trim_unicode(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A stream index of a listing: a number whose whole part fits an int.
std::optional<int> parse_stream_index(std::string_view s) {
  auto v = parse_number(s);
  // The range test runs on the double before the cast, so the cast can't overflow; NaN fails both
  // comparisons, and fractions are truncated, so "2.9" gives 2.
  if (!v || !(*v > INT_MIN - 1.0 && *v < INT_MAX + 1.0)) return std::nullopt;
  return static_cast<int>(*v);
}

// Sent to the page as a "combine-progress" event; a failed emit is ignored, so progress reporting
// never fails a run.
void emit_progress(const AppHandle& app, const CombineProgress& p) {
  (void)app.emit("combine-progress", progress_to_json(p));
}

// The read end of a pipe, closed unless handed on.
class OwnedPipe {
 public:
  // Owns the descriptor until release hands it on; a move leaves -1 behind, so only one owner ever
  // closes it.
  explicit OwnedPipe(int fd) : fd_(fd) {}
  OwnedPipe(OwnedPipe&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Move assignment is deleted because the pipe is only moved once, into the reader's lambda
  // capture.
  OwnedPipe& operator=(OwnedPipe&&) = delete;
  ~OwnedPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  // After release the destructor closes nothing, and the caller owns the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Guards g_reader_start, which the testing hook may replace while a run is reading it.
std::mutex g_reader_start_lock;
StderrReaderStart g_reader_start;  // tests only; rt::Thread::spawn when empty

// The starter is copied under the lock and called outside it, so a slow starter holds no lock;
// when none is set, a real thread named `name` runs the body.
Result<rt::Thread> start_stderr_reader(std::string name, rt::Task body) {
  StderrReaderStart start;
  {
    std::lock_guard lock(g_reader_start_lock);
    start = g_reader_start;
  }
  if (start) return start(std::move(name), std::move(body));
  return rt::Thread::spawn(std::move(name), std::move(body));
}

}  // namespace

const char* encoder_name(H264Encoder encoder) {
  switch (encoder) {
    case H264Encoder::Nvenc:
      return "h264_nvenc";
    case H264Encoder::Qsv:
      return "h264_qsv";
    case H264Encoder::Amf:
      return "h264_amf";
    case H264Encoder::Libx264:
      return "libx264";
  }
  // A value outside the enumerators falls back to libx264, the same name as the software encoder.
  return "libx264";
}

// percent becomes null when no duration was known, so the page can show elapsed seconds alone.
Json progress_to_json(const CombineProgress& p) {
  Json j = Json::object();
  j["stage"] = p.stage;
  j["percent"] = json::or_null(p.percent);
  j["seconds"] = p.seconds;
  return j;
}

// Candidates are binaries/linux/ffmpeg under, in turn, the working directory, the executable's
// folder, its parent, the executable's folder again, and its grandparent, then ffmpeg on PATH; the
// first one that exists wins and is printed.
Result<fs::path> locate_ffmpeg() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // A failed current_path is returned as an error; the search does not skip ahead to the other
  // candidates.
  if (ec)
    return Err(fmt::format("Could not get current directory: {}", text::os_error_text(ec.value())));
  fs::path development = candidate_in(cwd);
  if (file_exists(development)) {
    out_line(fmt::format("Using FFmpeg from source: {}", text::path_text(development)));
    return development;
  }
  // The executable's location is read from the Linux /proc/self/exe link; if that can't be read,
  // the search ends before PATH is tried.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(text::os_error_text(ec.value()));
  auto exe_dir = parent_of(exe);
  if (!exe_dir) return Err("Could not get executable directory");
  fs::path app_dir = candidate_in(*exe_dir);
  if (file_exists(app_dir)) {
    out_line(fmt::format("Using FFmpeg from app directory: {}", text::path_text(app_dir)));
    return app_dir;
  }
  auto parent = parent_of(*exe_dir);
  if (!parent) return Err("Could not get parent directory");
  fs::path parent_dir = candidate_in(*parent);
  if (file_exists(parent_dir)) {
    out_line(fmt::format("Using FFmpeg from parent directory: {}", text::path_text(parent_dir)));
    return parent_dir;
  }
  fs::path target = candidate_in(*exe_dir);
  if (file_exists(target)) {
    out_line(fmt::format("Using FFmpeg from target: {}", text::path_text(target)));
    return target;
  }
  // For an executable at /opt/qxr, the folder is /opt and its parent is /, which has no parent;
  // the search then ends here with this error, before PATH.
  auto root = parent_of(*parent);
  if (!root) return Err("Could not find project root");
  fs::path project_root = candidate_in(*root);
  if (file_exists(project_root)) {
    out_line(fmt::format("Using FFmpeg from project root: {}", text::path_text(project_root)));
    return project_root;
  }
  // Distributions install FFmpeg as a system package.
  if (auto on_path = process::find_in_path("ffmpeg")) {
    out_line(fmt::format("Using FFmpeg from PATH: {}", text::path_text(*on_path)));
    return *on_path;
  }
  // The error lists every path that was checked, so whoever reads it knows where the binary may be
  // placed.
  return Err(fmt::format(
      "FFmpeg binary not found. Checked paths:\n- {} (development)\n- {} (app directory)\n- {} "
      "(parent directory)\n- {} (target)\n- {} (project root)\n- ffmpeg (PATH)",
      text::path_text(development), text::path_text(app_dir), text::path_text(parent_dir),
      text::path_text(target), text::path_text(project_root)));
}

// Replaces how the stderr reader is started; an empty function brings back rt::Thread::spawn.
void set_stderr_reader_start_for_testing(StderrReaderStart start) {
  std::lock_guard lock(g_reader_start_lock);
  g_reader_start = std::move(start);
}

// Reads until end of file; text that isn't valid UTF-8 is dropped whole, so messages built from it
// stay valid text, and a negative descriptor gives empty text.
std::string drain_ffmpeg_stderr(int fd) {
  if (fd < 0) return "";
  std::string text = process::read_all(fd);
  if (!text::is_valid_utf8(text)) return "";
  return text;
}

// Prepends "-nostats -progress pipe:1" so that standard output carries key=value progress lines; a
// failure returns the exit code with FFmpeg's trimmed error output.
Status run_ffmpeg_with_progress(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                const AppHandle& app, const std::string& stage,
                                std::optional<double> duration) {
  std::vector<std::string> full = {"-nostats", "-progress", "pipe:1"};
  full.insert(full.end(), args.begin(), args.end());
  // Both output pipes are opened: this thread reads stdout and a reader thread reads stderr, so a
  // full stderr pipe can't block FFmpeg while this thread waits on stdout.
  auto child = process::spawn(ffmpeg, full, {process::Stdio::Pipe, process::Stdio::Pipe});
  if (!child)
    return Err(fmt::format(
        "Failed to execute FFmpeg at {}: {}. Check that ffmpeg exists and may be executed.",
        text::path_text(ffmpeg), child.error().message()));

  // The promise hands the reader's text back; the catch also sets a value, so get() below receives
  // text, empty when draining threw.
  std::promise<std::string> collected;
  auto stderr_text = collected.get_future();
  auto reader = start_stderr_reader("ffmpeg-stderr", [pipe = OwnedPipe(child->take_stderr()),
                                                      promise = std::move(collected)]() mutable {
    try {
      promise.set_value(drain_ffmpeg_stderr(pipe.release()));
    } catch (...) {
      promise.set_value("");
    }
  });
  if (!reader) {
    // Nothing would read its error output: FFmpeg goes, and the run is an
    // error rather than an end of the program.
    child->kill(SIGKILL);
    (void)child->wait();
    return Err("Could not start the reader of FFmpeg's error output: " + reader.error().message());
  }

  // A first event at 0 marks the start of the stage; percent is 0 when a duration was given and
  // null otherwise.
  emit_progress(app, {stage, duration ? std::optional<std::uint32_t>(0) : std::nullopt, 0});
  auto last_emit = Clock::now();
  std::optional<std::uint32_t> last_percent;
  // A duration of zero or less can't give a share, so progress then falls back to events spaced by
  // time.
  const bool usable = duration && *duration > 0;

  // With a usable duration, an event goes out only when the whole percent changes: 30 s of 120 s
  // gives 25, and later lines still at 25 are skipped. Without a duration, at most one event goes
  // out every 2 seconds.
  auto handle_line = [&](std::string_view line) {
    auto micros = progress_microseconds(line);
    if (!micros) return;
    double seconds = *micros / 1'000'000.0;
    // Negative or NaN times become 0; the test is written as !(x >= 0) because NaN would pass a
    // plain x < 0 check.
    if (!(seconds >= 0)) seconds = 0;
    std::optional<std::uint32_t> percent;
    if (usable) {
      double share = seconds / *duration * 100.0;
      if (!(share >= 0)) share = 0;
      // Capped at 100 because FFmpeg's position can run past the duration the caller gave.
      if (share > 100) share = 100;
      percent = static_cast<std::uint32_t>(share);
      if (percent == last_percent) return;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_emit) <
               std::chrono::seconds(2)) {
      return;
    }
    emit_progress(app, {stage, percent, seconds});
    last_emit = Clock::now();
    if (usable) last_percent = percent;
  };

  int out = child->take_stdout();
  // Holds bytes already read that do not yet end in a line break, carried across reads.
  std::string pending;
  char buf[8192];
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(out, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being taken as the end of output.
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop; an unterminated last line is handled only at a
    // clean end of file.
    if (n <= 0) {
      // The last line may end without a line break.
      if (n == 0 && !pending.empty() && text::is_valid_utf8(pending)) handle_line(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each complete line is handled in place; start marks the first unconsumed byte, and the erase
    // below keeps only the unfinished tail.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      // A CRLF ending is trimmed so that the prefix match and the number parse see the bare value.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line that isn't UTF-8 ends progress reading for the rest of the run; the child is still
      // waited on below.
      if (!text::is_valid_utf8(line)) {
        reading = false;
        break;
      }
      handle_line(line);
    }
    pending.erase(0, start);
  }
  ::close(out);

  // If waiting fails, the reader is detached instead of joined, so this call returns without
  // blocking on it.
  auto code = child->wait();
  if (!code) {
    reader->detach();
    return Err(fmt::format("Failed to wait for FFmpeg: {}", code.error().message()));
  }
  // Joined before get(), so the reader has finished and its text is already set.
  reader->join();
  std::string err = stderr_text.get();
  if (*code == 0) return {};
  std::string_view trimmed = text::trim_unicode(err);
  // An exit code of -1 with empty error output gets a hint to run the binary with -version; other
  // failures carry FFmpeg's own trimmed message.
  if (*code == -1 && trimmed.empty())
    return Err(fmt::format("FFmpeg failed to execute (exit code -1). Path: {}. Try: {} -version",
                           text::path_text(ffmpeg), text::path_text(ffmpeg)));
  return Err(
      fmt::format("FFmpeg failed with exit code {}: {}", *code,
                  trimmed.empty() ? std::string_view("No error output available") : trimmed));
}

// Stream-copies the stream picked by selector (an FFmpeg map such as "0:a:0") into the null muxer
// and takes the last out_time as its length in seconds; gives none when FFmpeg fails or prints no
// time.
std::optional<double> probe_stream_duration(const fs::path& ffmpeg, const fs::path& input,
                                            const std::string& selector) {
  auto out = process::run(ffmpeg,
                          {"-v", "error", "-nostats", "-progress", "pipe:1", "-i", input.string(),
                           "-map", selector, "-c", "copy", "-f", "null", "-"},
                          {process::Stdio::Pipe, process::Stdio::Null});
  if (!out || out->exit_code != 0) return std::nullopt;
  std::optional<double> result;
  std::string text = text::lossy_utf8(out->out);
  for (auto line : text::split_lines(text)) {
    auto micros = progress_microseconds(line);
    // Later lines overwrite earlier ones, so the final progress report wins; negative times are
    // skipped.
    if (micros && *micros >= 0) result = *micros / 1'000'000.0;
  }
  return result;
}

// Takes the first WxH token with both sides at least 16 on a line containing "Video:", e.g. "h264,
// yuv420p, 1920x1080 [SAR 1:1]" gives 1920x1080; smaller or unparsable tokens are passed over.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_video_size(const std::string& banner) {
  std::string text = text::lossy_utf8(banner);
  for (auto line : text::split_lines(text)) {
    if (line.find("Video:") == std::string_view::npos) continue;
    std::size_t start = 0;
    // Tokens split at either a comma or a space; start may equal the size, so a final empty token
    // is still examined before the loop ends.
    while (start <= line.size()) {
      auto end = line.find_first_of(", ", start);
      if (end == std::string_view::npos) end = line.size();
      std::string_view token = text::trim_unicode(line.substr(start, end - start));
      start = end + 1;
      auto x = token.find('x');
      if (x == std::string_view::npos) continue;
      auto w = parse_u32(token.substr(0, x));
      auto h = parse_u32(token.substr(x + 1));
      if (w && h && *w >= 16 && *h >= 16) return std::pair{*w, *h};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_video_size(const fs::path& ffmpeg,
                                                                        const fs::path& input) {
  // Reads the size from probe_stream_formats' parse of the banner, so each call costs one FFmpeg
  // run.
  return probe_stream_formats(ffmpeg, input).size;
}

namespace {

// The comma-separated fields after `tag` ("Video: ", "Audio: ") on the first
// stream line that has it; none when no line has it.
std::optional<std::vector<std::string_view>> stream_fields(std::string_view banner,
                                                           std::string_view tag) {
  // Only lines containing "Stream #" count, so a tag elsewhere in the banner is ignored; "h264
  // (High), yuv420p, 1280x720" splits at ", " into three fields.
  for (auto line : text::split_lines(banner)) {
    if (line.find("Stream #") == std::string_view::npos) continue;
    auto at = line.find(tag);
    if (at == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(at + tag.size());
    while (!rest.empty()) {
      auto comma = rest.find(", ");
      fields.push_back(text::trim_unicode(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 2);
    }
    return fields;
  }
  return std::nullopt;
}

// The codec's name: the first word of the first field.
std::string codec_of(const std::vector<std::string_view>& fields) {
  // "aac (LC)" gives "aac"; no fields gives empty text.
  if (fields.empty()) return "";
  std::string_view first = fields.front();
  return std::string(first.substr(0, first.find(' ')));
}

}  // namespace

// Fills the picture size, video codec, video timing and audio format from an "ffmpeg -i" banner; a
// stream the banner lacks leaves its members empty.
StreamFormats parse_stream_formats(const std::string& banner) {
  const std::string text = text::lossy_utf8(banner);
  StreamFormats formats;
  formats.size = parse_video_size(text);
  if (auto video = stream_fields(text, "Video: ")) {
    formats.video_codec = codec_of(*video);
    for (auto field : *video) {
      field = field.substr(0, field.find(" ("));  // "90k tbn (default)"
      // Only fps and tbn fields are kept, joined by spaces: "30 fps", "30 tbr" and "90k tbn
      // (default)" give "30 fps 90k tbn".
      if (!field.ends_with(" fps") && !field.ends_with(" tbn")) continue;
      if (!formats.video_timing.empty()) formats.video_timing += " ";
      formats.video_timing += field;
    }
  }
  if (auto audio = stream_fields(text, "Audio: ")) {
    formats.audio_format = codec_of(*audio);
    // The codec followed by the next two fields: "aac (LC)", "48000 Hz" and "stereo" give "aac
    // 48000 Hz stereo".
    for (std::size_t i = 1; i < audio->size() && i < 3; ++i)
      formats.audio_format += " " + std::string((*audio)[i]);
  }
  return formats;
}

StreamFormats probe_stream_formats(const fs::path& ffmpeg, const fs::path& input) {
  // With an input but no output FFmpeg exits with an error after printing the banner, so only a
  // failure to run at all is checked.
  auto out = process::run(ffmpeg, {"-hide_banner", "-i", input.string()},
                          {process::Stdio::Null, process::Stdio::Pipe});
  if (!out) return {};
  return parse_stream_formats(out->err);
}

namespace {

// One output stream of a framecrc listing: "#tb 0: 1/48000" and
// "#media_type 0: audio" name it, and each of its frames or packets is a
// line "stream, dts, pts, duration, size, checksum".
struct ListedStream {
  // Seconds per tick taken from "#tb"; it stays 0 until that line is seen, so packets read before
  // it get times of 0.
  double unit = 0;
  bool video = false, audio = false;
  std::uint64_t frames = 0;
  double ticks = 0;
  // (time, duration) in seconds, when kept.
  std::vector<std::pair<double, double>> entries;
};

// Groups a framecrc listing by stream index; a packet line whose index has no "#tb" or
// "#media_type" line is skipped. With keep, each timed packet's time and duration in seconds are
// also stored.
std::map<int, ListedStream> parse_listed_streams(std::string_view listing, bool keep) {
  std::map<int, ListedStream> streams;
  for (auto line : text::split_lines(listing)) {
    if (line.starts_with("#tb ") || line.starts_with("#media_type ")) {
      auto space = line.find(' ');
      auto colon = line.find(':', space);
      if (colon == std::string_view::npos) continue;
      // The index lies between the first space and the colon, so "#tb 0: 1/48000" gives stream 0.
      auto index = parse_stream_index(line.substr(space + 1, colon - space - 1));
      if (!index) continue;
      ListedStream& stream = streams[*index];
      std::string_view value = text::trim_unicode(line.substr(colon + 1));
      if (line.starts_with("#tb ")) {
        auto slash = value.find('/');
        auto num = parse_number(value.substr(0, slash));
        auto den =
            slash == std::string_view::npos ? std::nullopt : parse_number(value.substr(slash + 1));
        // A "1/48000" time base gives a unit of 1/48000 s per tick; a zero or missing denominator
        // leaves the unit unchanged.
        if (num && den && *den > 0) stream.unit = *num / *den;
      } else {
        stream.video = value == "video";
        stream.audio = value == "audio";
      }
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    std::string_view fields[4];
    std::size_t count = 0;
    // Only the first four comma-separated fields are split out (stream, dts, pts, duration); size
    // and checksum are never needed.
    for (std::size_t start = 0; start <= line.size() && count < 4;) {
      auto comma = line.find(',', start);
      if (comma == std::string_view::npos) comma = line.size();
      fields[count++] = line.substr(start, comma - start);
      start = comma + 1;
    }
    if (count < 4) continue;
    auto index = parse_stream_index(fields[0]);
    auto duration = parse_number(fields[3]);
    // Lines with a negative or unparsable duration are discarded; frames counts every other packet
    // line, while entries hold only those with a real timestamp.
    if (!index || !duration || *duration < 0) continue;
    auto it = streams.find(*index);
    if (it == streams.end()) continue;
    ListedStream& stream = it->second;
    ++stream.frames;
    // ticks sums durations in the stream's time base; callers multiply by unit to get seconds.
    stream.ticks += *duration;
    // A packet without a timestamp (FFmpeg prints the lowest 64-bit number)
    // is no time of the stream.
    if (keep)
      if (auto pts = parse_number(fields[2]); pts && *pts > -1e15)
        stream.entries.emplace_back(*pts * stream.unit, *duration * stream.unit);
  }
  return streams;
}

// "  Duration: 00:01:02.50, start: ..." of the first input; none for "N/A".
std::optional<double> banner_duration(std::string_view banner) {
  // The first "Duration:" line wins; "00:01:02.50" gives 0·3600 + 1·60 + 2.5 = 62.5 s, and "N/A"
  // has no colon, so it gives none.
  for (auto line : text::split_lines(banner)) {
    std::string_view rest = text::trim_unicode(line);
    if (!rest.starts_with("Duration: ")) continue;
    rest.remove_prefix(10);
    rest = rest.substr(0, rest.find(','));
    const auto first = rest.find(':');
    const auto second = first == std::string_view::npos ? first : rest.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto h = parse_number(rest.substr(0, first));
    auto m = parse_number(rest.substr(first + 1, second - first - 1));
    auto sec = parse_number(rest.substr(second + 1));
    if (!h || !m || !sec) return std::nullopt;
    return *h * 3600 + *m * 60 + *sec;
  }
  return std::nullopt;
}

// What the packets of one listed stream hold (see StreamPackets).
StreamPackets stream_packets(const ListedStream& listed, bool keep) {
  // count is the number of timed packets; an empty stream returns a count of 0, which
  // parse_packet_listing then drops.
  StreamPackets packets;
  packets.count = listed.entries.size();
  if (listed.entries.empty()) return packets;
  std::vector<double> durations;
  durations.reserve(listed.entries.size());
  for (const auto& [time, duration] : listed.entries) durations.push_back(duration);
  // The cap is the 95th-percentile duration, found with nth_element rather than a full sort: with
  // 100 packets, element 95 of the sorted order becomes the cap, so a few outsized durations can't
  // inflate held.
  auto usual = durations.begin() + static_cast<std::ptrdiff_t>(durations.size() * 95 / 100);
  std::nth_element(durations.begin(), usual, durations.end());
  const double cap = *usual;
  packets.first = listed.entries.front().first;
  for (const auto& [time, duration] : listed.entries) {
    // first is the earliest packet time and end is the latest time plus duration, both uncapped;
    // held adds up the capped durations.
    packets.first = std::min(packets.first, time);
    packets.end = std::max(packets.end, time + duration);
    const double held = std::min(duration, cap);
    packets.held += held;
    if (keep) packets.packets.emplace_back(time, held);
  }
  return packets;
}

}  // namespace

// Adds up decoded video frames and audio seconds over every stream of a framecrc listing.
DecodedFrames parse_framecrc(std::string_view listing) {
  DecodedFrames decoded;
  for (const auto& [index, stream] : parse_listed_streams(listing, false)) {
    if (stream.video) decoded.video_frames += stream.frames;
    if (stream.audio) decoded.audio_seconds += stream.ticks * stream.unit;
  }
  return decoded;
}

// Takes the first video stream and the first audio stream, keeping per-packet entries only if
// keep_packets is set; the banner supplies the container's own duration.
PacketListing parse_packet_listing(std::string_view listing, std::string_view banner,
                                   bool keep_packets) {
  PacketListing parsed;
  parsed.container_seconds = banner_duration(banner);
  for (const auto& [index, stream] : parse_listed_streams(listing, true)) {
    // std::map iterates in ascending index order, so "first" means the stream with the lowest
    // number.
    if (stream.video && !parsed.video) parsed.video = stream_packets(stream, keep_packets);
    if (stream.audio && !parsed.audio) parsed.audio = stream_packets(stream, keep_packets);
  }
  // A stream without a packet holds nothing to play.
  if (parsed.video && parsed.video->count == 0) parsed.video.reset();
  if (parsed.audio && parsed.audio->count == 0) parsed.audio.reset();
  return parsed;
}

std::optional<PacketListing> probe_packets(const fs::path& ffmpeg, const fs::path& input,
                                           bool keep_packets) {
  // Packets are copied, not decoded; the error output (at the default level)
  // holds the input's description with its duration.
  auto out = process::run(ffmpeg,
                          {"-hide_banner", "-nostdin", "-nostats", "-i", input.string(), "-map",
                           "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "framecrc", "-"},
                          {process::Stdio::Pipe, process::Stdio::Pipe});
  // The exit code is not checked, so the output of a run that ended in error is still parsed.
  if (!out) return std::nullopt;
  const std::string banner = text::lossy_utf8(out->err);
  return parse_packet_listing(out->out, banner, keep_packets);
}

// Decodes every (from, to) window of input in a single FFmpeg run and reports frames and audio
// seconds per window; an empty list, or asking for neither kind, gives zeros without running
// FFmpeg, and a failed run gives none.
std::optional<std::vector<DecodedWindow>> probe_decoded_windows(
    const fs::path& ffmpeg, const fs::path& input,
    const std::vector<std::pair<double, double>>& windows, bool video, bool audio) {
  std::vector<DecodedWindow> decoded(windows.size());
  if (windows.empty() || (!video && !audio)) return decoded;
  // The file once per window, each read from its start to its end; frames
  // before the start are decoded from the keyframe before it and dropped.
  std::vector<std::string> args = {"-v", "error", "-nostdin", "-nostats"};
  // Each window adds its own -ss, -t and -i, so input k is window k, read from its own start.
  for (const auto& [from, to] : windows) {
    // The start is clamped at 0 and the length at 1 ms, so (-2, 5) becomes "-ss 0.000 -t 5.000",
    // and a window with to ≤ from still reads a sliver.
    const double start = std::max(0.0, from);
    args.insert(args.end(),
                {"-ss", fmt::format("{:.3f}", start), "-t",
                 fmt::format("{:.3f}", std::max(0.001, to - start)), "-i", input.string()});
  }
  for (std::size_t k = 0; k < windows.size(); ++k) {
    // Outputs are mapped window by window, video before audio, so output stream i belongs to
    // window i / per_window: with both kinds, streams 4 and 5 belong to window 2.
    if (video) args.insert(args.end(), {"-map", fmt::format("{}:v:0", k)});
    if (audio) args.insert(args.end(), {"-map", fmt::format("{}:a:0", k)});
  }
  // wrapped_avframe passes decoded pictures on without encoding and PCM keeps the audio decoded;
  // passthrough mode neither duplicates nor drops frames.
  args.insert(args.end(), {"-c:v", "wrapped_avframe", "-c:a", "pcm_s16le", "-fps_mode",
                           "passthrough", "-f", "framecrc", "-"});
  auto out = process::run(ffmpeg, args, {process::Stdio::Pipe, process::Stdio::Null});
  if (!out || out->exit_code != 0) return std::nullopt;
  const std::size_t per_window = (video ? 1 : 0) + (audio ? 1 : 0);
  for (const auto& [index, stream] : parse_listed_streams(out->out, false)) {
    // A negative index can't belong to any window.
    if (index < 0) continue;
    const auto k = static_cast<std::size_t>(index) / per_window;
    if (k >= decoded.size()) continue;
    if (stream.video) decoded[k].video_frames += stream.frames;
    if (stream.audio) decoded[k].audio_seconds += stream.ticks * stream.unit;
  }
  return decoded;
}

// True only when the first video stream lasts at least `seconds` and one of its frames actually
// decodes, which the progress output shows as "frame=1".
bool plays_for(const fs::path& ffmpeg, const fs::path& input, double seconds) {
  auto duration = probe_stream_duration(ffmpeg, input, "0:v:0");
  if (!duration || *duration < seconds) return false;
  auto out = process::run(ffmpeg,
                          {"-v", "error", "-nostdin", "-nostats", "-progress", "pipe:1", "-i",
                           input.string(), "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"},
                          {process::Stdio::Pipe, process::Stdio::Null});
  if (!out || out->exit_code != 0) return false;
  const std::string progress = text::lossy_utf8(out->out);
  for (auto line : text::split_lines(progress))
    if (line == "frame=1") return true;
  return false;
}

// Trimmed and lowercased for ASCII only, so " NVENC " selects Nvenc; an unknown value is printed
// and ignored, and probing then decides.
std::optional<H264Encoder> encoder_from_env() {
  const char* raw = std::getenv("QXR_VIDEO_ENCODER");
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  std::string value(text::trim_unicode(raw));
  for (auto& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (value == "nvenc" || value == "h264_nvenc") return H264Encoder::Nvenc;
  if (value == "qsv" || value == "h264_qsv") return H264Encoder::Qsv;
  if (value == "amf" || value == "h264_amf") return H264Encoder::Amf;
  if (value == "x264" || value == "libx264" || value == "cpu") return H264Encoder::Libx264;
  out_line(fmt::format("Ignoring unknown QXR_VIDEO_ENCODER value: {} (expected nvenc|qsv|amf|x264)",
                       debug_quoted(value)));
  return std::nullopt;
}

// Encodes 0.2 s of a generated test picture into the null muxer with this encoder; a zero exit
// means the encoder works on this machine.
bool probe_h264_encoder(const fs::path& ffmpeg, H264Encoder encoder) {
  auto out = process::run(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x180:rate=30", "-t", "0.2", "-c:v",
                                   encoder_name(encoder), "-f", "null", "-"});
  return out && out->exit_code == 0;
}

// call_once fixes the choice for the whole process: later calls return it whatever ffmpeg path
// they pass, and concurrent callers wait for the first. The environment setting comes first, then
// the first of NVENC, QSV and AMF that passes its probe, and otherwise libx264.
H264Encoder choose_h264_encoder(const fs::path& ffmpeg) {
  static std::once_flag once;
  static H264Encoder chosen = H264Encoder::Libx264;
  std::call_once(once, [&] {
    if (auto forced = encoder_from_env()) {
      out_line(
          fmt::format("Video encoder forced via QXR_VIDEO_ENCODER: {}", encoder_name(*forced)));
      chosen = *forced;
      return;
    }
    for (auto hw : {H264Encoder::Nvenc, H264Encoder::Qsv, H264Encoder::Amf}) {
      if (probe_h264_encoder(ffmpeg, hw)) {
        out_line(fmt::format("Hardware H.264 encoder selected: {}", encoder_name(hw)));
        chosen = hw;
        return;
      }
    }
    out_line("No working hardware H.264 encoder — using libx264");
    chosen = H264Encoder::Libx264;
  });
  return chosen;
}

// If FFmpeg can't be found nothing is chosen, and the first later call of choose_h264_encoder
// probes instead.
void run_encoder_probe() {
  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return;
  (void)choose_h264_encoder(*ffmpeg);
}

namespace {

// The probe runs beside the program's own work; at a lower CPU and I/O
// priority its FFmpeg runs (which inherit the thread's) take what the rest
// leaves. The result and the order of the runs stay the same.
void lower_probe_priority() {
  // setpriority with a thread id affects only that thread on Linux; failures of either call are
  // ignored and leave the normal priority.
  constexpr int kNice = 10;
  constexpr int kIoprioWhoProcess = 1;              // a thread, by its id
  constexpr int kBestEffortLowest = (2 << 13) | 7;  // class best-effort, level 7
  const auto tid = static_cast<id_t>(::gettid());
  (void)::setpriority(PRIO_PROCESS, tid, kNice);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kBestEffortLowest);
}

// How long the probe lets a starting window go first: its FFmpeg runs load
// as many libraries as the web process does and would slow its first page.
constexpr std::chrono::seconds kProbeHoldLimit{10};

}  // namespace

// Detached so that nothing waits for it; it waits on the startup gate for at most 10 s before
// probing. If the spawn fails, the choice is left to the first caller of choose_h264_encoder.
void spawn_encoder_probe() {
  auto thread = rt::Thread::spawn("encoder-probe", [] {
    lower_probe_priority();
    (void)startup_gate::wait(kProbeHoldLimit);
    run_encoder_probe();
  });
  if (thread) thread->detach();
}

std::vector<std::string> build_encode_args(const std::string& video, const std::string& audio,
                                           const std::string& output, H264Encoder encoder) {
  // The picture of the video input and the sound of the audio input, never
  // FFmpeg's own pick (the sound with the most channels, which may be the
  // capture's). A capture that is its own audio input gives both from one
  // input, whose sound may be missing.
  std::vector<std::string> args = {"-i",   video,    "-i",   audio,
                                   "-map", "0:v:0?", "-map", video == audio ? "0:a:0?" : "1:a:0"};
  // A shared window may be of any size, and no H.264 encoder takes 4:2:0
  // pictures of an odd width or height: the picture gets one black column
  // or row where it needs one, and is otherwise untouched.
  args.insert(args.end(), {"-vf", std::string(kEvenPictureFilter)});
  // Each encoder gets its own quality settings; libx264 favours speed with ultrafast and
  // zerolatency at CRF 28.
  switch (encoder) {
    case H264Encoder::Nvenc:
      args.insert(args.end(),
                  {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"});
      break;
    case H264Encoder::Qsv:
      args.insert(args.end(), {"-c:v", "h264_qsv", "-global_quality", "19"});
      break;
    case H264Encoder::Amf:
      args.insert(args.end(), {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i",
                               "23", "-qp_p", "23"});
      break;
    case H264Encoder::Libx264:
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                               "-crf", "28"});
      break;
  }
  // No "-shortest": from two inputs it ends both streams a little past the
  // shorter, so a screen share that ended before the meeting would cut the
  // meeting's sound from the file (and sound that stopped early the
  // picture), and the inputs go once the file is proven. Each stream keeps
  // its own length; "recording-integrity" tells of sound that outlasts the
  // picture.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y"});
  args.push_back(output);
  return args;
}

std::vector<std::string> build_remux_args(const std::string& video, const std::string& audio,
                                          const std::string& output) {
  // When the capture is its own audio input, both streams come from that single input and are
  // copied, with the sound optional.
  if (video == audio)
    return {"-i", video,  "-map",      "0:v:0?",     "-map", "0:a:0?",
            "-c", "copy", "-movflags", "+faststart", "-y",   output};
  // MP4 takes no PCM by stream copy: the audio file's sound is encoded, the
  // picture copied.
  return {"-i",   video,  "-i",  audio,  "-map", "0:v:0?",    "-map",       "1:a:0", "-c:v",
          "copy", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y",    output};
}

}  // namespace qxr::video
