// Helpers of the video suites: a private home for each test, small media
// files made by the real FFmpeg, and a runner of the headless driver.
#pragma once

#include "fixtures/files.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fixtures/drive.h"
#include "fixtures/temp_dir.h"

namespace qxr::testing {

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a fresh folder for one test;
// the video recordings folder is then home/Downloads/QuorvellaAI/Recordings.
class PrivateHome {
 public:
  // `name`: the home folder's name, bytes that need not be valid UTF-8.
  explicit PrivateHome(const std::string& name = "home");
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path recordings() const;
  std::filesystem::path manifest() const;
  std::filesystem::path root() const { return dir_.path(); }
  // The variables a child process needs to share this home.
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
};

// Media made with FFmpeg's lavfi sources (low resolution, a few seconds).
enum class Media {
  WebmVp9Opus,  // as the page's recorder writes it
  WebmVp8Opus,
  Mp4H264Aac,
  Wav,
  WebmNoAudio,
  WebmCutShort,  // the first part of a longer WebM, as a crash leaves it
};
// Makes the file in `dir` (once per path) and answers its path.
std::filesystem::path make_media(const std::filesystem::path& dir, Media media);

// One segment of a meeting at `path`: H.264/AAC for ".mp4", VP9/Opus
// otherwise; a picture of width x height lasting `video_seconds` and, when
// given, sound lasting `audio_seconds`; `rate` frames a second and, for an
// MP4 when not 0, the picture track's time scale.
struct SegmentSpec {
  unsigned width = 160, height = 120;
  double video_seconds = 2;
  std::optional<double> audio_seconds = 2;
  unsigned rate = 15;
  unsigned timescale = 0;
};
void make_segment(const std::filesystem::path& path, const SegmentSpec& spec);

// A capture as the page's recorder writes it: WebM streamed with no
// duration and no index, VP9 (or VP8) of 160x120 at 15 fps lasting
// `video_seconds`, Opus of `channels` lasting `audio_seconds` (none: no
// sound track). The picture may start late, and the timestamps of both
// streams may jump ahead once (a recorder that stalled).
struct CaptureSpec {
  double video_seconds = 8;
  std::optional<double> audio_seconds = 8;
  bool vp8 = false;
  double video_start = 0;  // the first frame's time
  double gap_at = 0;       // from this time on, the timestamps are
  double gap_seconds = 0;  // this much later
  unsigned channels = 2;
  std::string size = "160x120";  // the picture's, as FFmpeg writes a size
};
void make_capture(const std::filesystem::path& path, const CaptureSpec& spec);
// A meeting's WAV: 16-bit PCM of `channels` at 48 kHz lasting `seconds`.
void make_wav(const std::filesystem::path& path, double seconds, unsigned channels = 1);

// Lowers this process's soft file-size limit (RLIMIT_FSIZE) for the life of
// one object; a driver started meanwhile keeps the lower limit. A write of
// this process past it raises SIGXFSZ unless the test ignores that signal
// (a driver started meanwhile would inherit the ignoring).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  std::uint64_t saved_ = 0;
};

// The headless driver as a child, answering call by call.
class Driver {
 public:
  // `wrapper`: a program and its arguments that run the driver (see
  // DriveOptions::wrapper).
  explicit Driver(const std::map<std::string, std::string>& env,
                  const std::filesystem::path& cwd = {}, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& wrapper = {});

  void send(const Json& call);
  // The next {"ok"} / {"err"} line (events and diagnostics are kept but
  // skipped).
  Json reply(std::chrono::milliseconds timeout = std::chrono::seconds(150));
  // One call and its reply.
  Json call(const Json& call);
  // Closes standard input and waits for the exit; answers the exit code
  // (-1 after a signal).
  int finish();
  void kill_hard();
  // Reads what the driver printed meanwhile, for up to `ms`, so that it
  // never waits on a full pipe while the test waits for a state.
  void pump(std::chrono::milliseconds ms = std::chrono::milliseconds(20));
  // Every event seen so far, as {"event", "payload"}, in order.
  std::vector<Json> events();
  // Every stdout line that is not a reply or an event (the program's own
  // diagnostics).
  std::vector<std::string> console();
  std::string stderr_text();

 private:
  const DriveResult& seen() const;
  DriveProcess process_;
  DriveResult result_;  // what wait() answered, once finished
  bool finished_ = false;
  std::size_t next_reply_ = 0;
};

// `args` with member `key` set to `value`, or removed when `value` is
// discarded (Json::value_t::discarded): one row of an argument-error table.
Json with_member(Json args, const std::string& key, Json value);

// {"cmd": name, "args": args}
Json cmd(const std::string& name, Json args = Json::object());
// {"cmd": name, "bytesFile": path}
Json bytes_cmd(const std::string& name, const std::filesystem::path& file);

}  // namespace qxr::testing
