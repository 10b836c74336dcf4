/*
 * Provides the video tests with three kinds of fixtures: a per-test home, media files made by
 * running ffmpeg on lavfi test sources, and a Driver that runs the headless program as a child.
 * The home's variables are set in this process and also handed out through env() for children
 * started with an explicit environment. make_media keeps a file already present at its path, while
 * make_segment, make_capture and make_wav always run ffmpeg again. The Driver reads from the live
 * process until finish() stores the final result, and every accessor then reads that stored copy.
 */
#include "video/support.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/process.h"
#include "fixtures/time_scale.h"

namespace qxr::testing {

namespace fs = std::filesystem;

// home_ is built from dir_, so dir_ must stay declared before home_. The overwrite flag 1 replaces
// values left by an earlier test in the same process.
PrivateHome::PrivateHome(const std::string& name) : home_(dir_.path() / name) {
  fs::create_directories(home_);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
}

fs::path PrivateHome::recordings() const {
  return home_ / "Downloads" / "QuorvellaAI" / "Recordings";
}

fs::path PrivateHome::manifest() const {
  return home_ / ".local/share" / "QuorvellaAI" / "recording_manifest.json";
}

// Gives the same three values the constructor exported, so a child started with an explicit
// environment sees this home.
std::map<std::string, std::string> PrivateHome::env() const {
  return {{"HOME", home_.string()},
          {"XDG_DATA_HOME", (home_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
}

namespace {

// -y lets ffmpeg overwrite its output. Output is discarded and errors are piped, so the thrown
// message carries ffmpeg's own error text, or the start error when the process could not run at
// all.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = process::run("/usr/bin/ffmpeg", full, {process::Stdio::Null, process::Stdio::Pipe});
  if (!out || out->exit_code != 0)
    throw std::runtime_error("ffmpeg failed: " + (out ? out->err : out.error().message()));
}

// Neither source ends by itself, so every caller bounds the length with -t.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15"};
const std::vector<std::string> kSound = {"-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=48000"};

// Concatenates the argument groups in the order given.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

fs::path make_media(const fs::path& dir, Media media) {
  fs::create_directories(dir);
  const std::vector<std::string> vp9 = {"-c:v",     "libvpx-vp9", "-deadline",
                                        "realtime", "-cpu-used",  "8"};
  const std::vector<std::string> opus = {"-c:a", "libopus"};
  fs::path path;
  std::vector<std::string> args;
  switch (media) {
    case Media::WebmVp9Opus:
      path = dir / "capture-vp9.webm";
      args = join({kPicture, kSound, {"-t", "2"}, vp9, opus, {path.string()}});
      break;
    case Media::WebmVp8Opus:
      path = dir / "capture-vp8.webm";
      args = join({kPicture,
                   kSound,
                   {"-t", "2", "-c:v", "libvpx", "-deadline", "realtime"},
                   opus,
                   {path.string()}});
      break;
    case Media::Mp4H264Aac:
      path = dir / "capture.mp4";
      args = join({kPicture,
                   kSound,
                   {"-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac"},
                   {path.string()}});
      break;
    case Media::Wav:
      path = dir / "tone.wav";
      args = join({kSound, {"-t", "2", path.string()}});
      break;
    case Media::WebmNoAudio:
      path = dir / "picture-only.webm";
      args = join({kPicture, {"-t", "2"}, vp9, {path.string()}});
      break;
    // Writes a 3-second file, then keeps only its first 60% of bytes. For example, 100000 bytes
    // become the first 60000. It returns directly because args is not used in this case, and the
    // early exists check makes the work happen once per path.
    case Media::WebmCutShort: {
      path = dir / "cut.webm";
      if (fs::exists(path)) return path;
      fs::path whole = dir / "whole-3s.webm";
      ffmpeg(join({kPicture, kSound, {"-t", "3"}, vp9, opus, {whole.string()}}));
      std::string bytes = read_file(whole);
      write_file(path, bytes.substr(0, bytes.size() * 6 / 10));
      fs::remove(whole);
      return path;
    }
  }
  // A file already at this path is reused, so tests sharing a folder encode each kind only once.
  if (!fs::exists(path)) ffmpeg(args);
  return path;
}

// Only the soft limit changes; the hard limit is passed back unchanged. setrlimit therefore fails,
// and this throws, when `bytes` is above the hard limit. The destructor does not run after a throw
// here.
ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  saved_ = limit.rlim_cur;
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

// Reads the limits again so the current hard limit is kept, and puts back only the saved soft
// limit.
ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = saved_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// std::to_string of a double gives six decimals, so video_seconds 2 becomes "duration=2.000000".
// The extension alone picks the codecs, and the time scale is applied only to MP4.
void make_segment(const fs::path& path, const SegmentSpec& spec) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
          ":rate=" + std::to_string(spec.rate) + ":duration=" + std::to_string(spec.video_seconds)};
  // The sound input exists only when audio_seconds is set, and the audio codec flags below follow
  // the same test.
  if (spec.audio_seconds)
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" +
                                 std::to_string(*spec.audio_seconds)});
  if (path.extension() == ".mp4") {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (spec.audio_seconds) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
    if (spec.timescale != 0)
      args.insert(args.end(), {"-video_track_timescale", std::to_string(spec.timescale)});
  } else {
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"});
    if (spec.audio_seconds) args.insert(args.end(), {"-c:a", "libopus", "-ac", "2"});
  }
  args.push_back(path.string());
  ffmpeg(args);
}

void make_capture(const fs::path& path, const CaptureSpec& spec) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "testsrc2=size=160x120:rate=15:duration=" + std::to_string(spec.video_seconds)};
  if (spec.audio_seconds)
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" +
                                 std::to_string(*spec.audio_seconds)});
  // setpts and asetpts count in the stream's time base (TB).
  const std::string jump =
      "+gte(T\\," + std::to_string(spec.gap_at) + ")*" + std::to_string(spec.gap_seconds) + "/TB";
  // The source makes even sizes only; the scale gives any other.
  std::string size = spec.size;
  // Turns "161x121" into "161:121", the form the scale filter takes.
  std::replace(size.begin(), size.end(), 'x', ':');
  // video_start is added to every picture timestamp before the jump.
  args.insert(args.end(), {"-vf", "scale=" + size + ",setpts=PTS+" +
                                      std::to_string(spec.video_start) + "/TB" + jump});
  if (spec.vp8) {
    args.insert(args.end(), {"-c:v", "libvpx", "-deadline", "realtime"});
  } else {
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"});
  }
  // gte(T,gap_at) is 1 from gap_at on, so later timestamps gain gap_seconds in time-base ticks.
  // With gap_at 3 and gap_seconds 2, a sample at 4 s lands at 6 s. The commas are escaped for the
  // filter graph.
  if (spec.audio_seconds)
    args.insert(args.end(), {"-af", "asetpts=PTS" + jump, "-c:a", "libopus", "-ac",
                             std::to_string(spec.channels)});
  // Written to a pipe, FFmpeg cannot go back for the duration and the cues.
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"-f", "webm", "pipe:1"});
  // The first stream setting is Pipe here, not Null as in ffmpeg(), so the WebM bytes come back in
  // out->out.
  auto out = process::run("/usr/bin/ffmpeg", full, {process::Stdio::Pipe, process::Stdio::Pipe});
  if (!out || out->exit_code != 0)
    throw std::runtime_error("ffmpeg failed: " + (out ? out->err : out.error().message()));
  // The whole capture is held in memory and then written in one piece.
  write_file(path, out->out);
}

void make_wav(const fs::path& path, double seconds, unsigned channels) {
  fs::create_directories(path.parent_path());
  ffmpeg({"-f", "lavfi", "-i",
          "sine=frequency=300:sample_rate=48000:duration=" + std::to_string(seconds), "-ac",
          std::to_string(channels), "-c:a", "pcm_s16le", path.string()});
}

// ---------------------------------------------------------------------------

namespace {

// The timeout covers the entire run of the driver.
DriveOptions driver_options(const std::map<std::string, std::string>& env, const fs::path& cwd,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& wrapper) {
  DriveOptions options;
  options.env = env;
  options.cwd = cwd;
  options.args = args;
  options.wrapper = wrapper;
  options.timeout = std::chrono::seconds(240);  // joins and encodes on a loaded machine
  return options;
}

// Lines that do not parse, or that lack ok, err or event, count as the program's own output.
bool is_call_answer(const std::string& line) {
  auto j = json::parse(line);
  return j && j->is_object() && (j->contains("ok") || j->contains("err") || j->contains("event"));
}

}  // namespace

Driver::Driver(const std::map<std::string, std::string>& env, const fs::path& cwd,
               const std::vector<std::string>& args, const std::vector<std::string>& wrapper)
    : process_(driver_options(env, cwd, args, wrapper)) {}

// Before finish() this is a live snapshot from the process; after it, the stored final result.
const DriveResult& Driver::seen() const {
  return finished_ ? result_ : process_.so_far();
}

void Driver::send(const Json& call) {
  if (!process_.send(json::compact(call))) throw std::runtime_error("qxr-drive stdin closed");
}

// Replies are taken in order, each once. With next_reply_ at 2, this waits until a third reply
// exists. Once finished it does not wait and throws if no unread reply is left.
Json Driver::reply(std::chrono::milliseconds timeout) {
  if (!finished_ && !process_.wait_replies(next_reply_ + 1, scaled(timeout)))
    throw std::runtime_error("no reply from qxr-drive");
  if (seen().replies.size() <= next_reply_) throw std::runtime_error("no reply from qxr-drive");
  return seen().replies[next_reply_++].line;
}

// Answers the oldest unread reply, which belongs to this call only if every earlier reply was
// read.
Json Driver::call(const Json& c) {
  send(c);
  return reply();
}

// Waits only on the first call; later calls answer the cached exit code.
int Driver::finish() {
  if (!finished_) {
    result_ = process_.wait();
    finished_ = true;
  }
  return result_.exit_code;
}

// finish() then reaps the killed child and stores what it printed.
void Driver::kill_hard() {
  process_.kill(SIGKILL);
  finish();
}

void Driver::pump(std::chrono::milliseconds ms) {
  // A count of SIZE_MAX is never reached, so this just reads output for `ms`.
  if (!finished_) process_.wait_replies(SIZE_MAX, ms);
}

// Rebuilt from every event seen so far, so each call answers the full list again.
std::vector<Json> Driver::events() {
  std::vector<Json> out;
  for (const auto& e : seen().events)
    out.push_back(Json{{"event", e.name}, {"payload", e.payload}});
  return out;
}

// Output "a\n{\"ok\":1}\nb" gives ["a"]: the reply is dropped, and "b" still lacks its newline.
std::vector<std::string> Driver::console() {
  std::vector<std::string> lines;
  std::string_view out = seen().out;
  while (!out.empty()) {
    auto nl = out.find('\n');
    if (nl == std::string_view::npos) break;  // a line still being written
    std::string line(out.substr(0, nl));
    out.remove_prefix(nl + 1);
    if (!is_call_answer(line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::string Driver::stderr_text() {
  return seen().err;
}

// A discarded value removes the key; any other value sets it or replaces an existing one.
Json with_member(Json args, const std::string& key, Json value) {
  if (value.is_discarded()) {
    args.erase(key);
  } else {
    args[key] = std::move(value);
  }
  return args;
}

Json cmd(const std::string& name, Json args) {
  return Json{{"cmd", name}, {"args", std::move(args)}};
}

Json bytes_cmd(const std::string& name, const fs::path& file) {
  return Json{{"cmd", name}, {"bytesFile", file.string()}};
}

}  // namespace qxr::testing
