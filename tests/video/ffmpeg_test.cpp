/*
 * Tests the FFmpeg helpers, mostly by placing at the ffmpeg path a shell script whose output and
 * exit each case controls. run_ffmpeg_with_progress is checked for the events it makes from
 * -progress output, for its failure texts, and for a reader thread that cannot start or a busy
 * error stream; Runner gathers those combine-progress events through RecordingEvents. Other tests
 * cover where the binary is found, the background hardware-encoder probe, the QXR_VIDEO_ENCODER
 * override, size parsing from banners, and the encode, remux and debug argument lists. With the
 * real /usr/bin/ffmpeg they also cover stream probes and the check that an output plays.
 * ScopedProcessState puts back the working directory, PATH and encoder variable these tests
 * change.
 */
#include "video/ffmpeg.h"

#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "core/runtime.h"
#include "core/startup_gate.h"
#include "core/text.h"
#include "fixtures/files.h"
#include "fixtures/wait.h"
#include "telemetry/console.h"
#include "video/playable.h"
#include "video/support.h"

namespace qxr::video {

using telemetry::debug_list;
using telemetry::debug_quoted;

namespace {

namespace fs = std::filesystem;
using testing::Media;

// Holds every event with its payload. m is also taken by the polling in the two-second test, which
// reads the count while the run is still going.
class RecordingEvents final : public EventSink {
 public:
  Status emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m);
    events.push_back({std::string(name), payload});
    return {};
  }
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
};

// One sink and app per run. payloads() expects every event to be combine-progress and reads
// without the lock, so call it only after the run has returned.
struct Runner {
  std::shared_ptr<RecordingEvents> sink = std::make_shared<RecordingEvents>();
  AppHandle app{sink, std::make_shared<ManagedState>()};
  std::vector<Json> payloads() {
    std::vector<Json> out;
    for (auto& [name, p] : sink->events) {
      EXPECT_EQ(name, "combine-progress");
      out.push_back(p);
    }
    return out;
  }
};

// Restores the working directory and PATH at the end of a test.
struct ScopedProcessState {
  fs::path cwd = fs::current_path();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Values are captured at construction; the destructor restores them and always unsets
  // QXR_VIDEO_ENCODER, whatever it held before.
  ~ScopedProcessState() {
    fs::current_path(cwd);
    setenv("PATH", path.c_str(), 1);
    unsetenv("QXR_VIDEO_ENCODER");
  }
};

TEST(RunFfmpegWithProgress, EmitsOnlyWhenTheWholePercentChanges) {
  testing::TempDir dir;
  // 0 to 12 seconds in 0.05 s steps, with lines that must be ignored between.
  testing::write_script(dir / "ffmpeg",
                        "echo \"$@\" > \"" + (dir / "args").string() + "\"\n" + R"sh(
echo "out_time_ms=N/A"
echo "short=1"
echo "out_time_us="
i=0
while [ $i -le 240 ]; do
  echo "frame=$i"
  echo "out_time_us=$((i * 50000))"
  i=$((i + 1))
done
echo "out_time_ms=-5000000"
echo "progress=end"
)sh");
  Runner r;
  // The duration is 10 s while the script runs to 12 s (240 × 0.05 s), so percent reaches 100 at
  // step 200 and stays there; the three unusable lines before the loop emit nothing.
  ASSERT_TRUE(
      run_ffmpeg_with_progress(dir / "ffmpeg", {"-i", "in.webm", "out.mp4"}, r.app, "video", 10.0));
  // "-nostats -progress pipe:1" goes before the caller's arguments, so progress arrives as
  // key=value lines on standard output.
  EXPECT_EQ(testing::read_file(dir / "args"), "-nostats -progress pipe:1 -i in.webm out.mp4\n");
  auto events = r.payloads();
  // One event before any progress, one per whole percent from 0 to 100, and one for the final
  // negative time, which drops percent back to 0.
  ASSERT_EQ(events.size(), 1u + 101u + 1u);
  EXPECT_EQ(json::compact(events[0]), R"({"stage":"video","percent":0,"seconds":0.0})");
  for (int p = 0; p <= 100; ++p) {
    EXPECT_EQ(events[1 + p]["percent"], p);
    EXPECT_EQ(events[1 + p]["stage"], "video");
  }
  // The 100% event is the first at 10.0 s; later times up to 12 s change no whole percent.
  EXPECT_DOUBLE_EQ(events[101]["seconds"].get<double>(), 10.0);
  // A negative time counts as 0 seconds, 0 percent.
  EXPECT_EQ(json::compact(events.back()), R"({"stage":"video","percent":0,"seconds":0.0})");
}

// The script prints its elapsed time every 50 ms. With no usable duration the run emits at most
// once per two seconds, so the second event comes after about 2 s.
TEST(RunFfmpegWithProgress, WithoutAUsableDurationEmitsAtMostEveryTwoSeconds) {
  testing::TempDir dir;
  // Reports the time since its case's runner began (the case's folder, its
  // last argument, holds the start) until the case asks it to stop: the
  // case does so once the event after the first has come, so a slow start
  // or slow lines on a loaded machine cannot leave that event out.
  testing::write_script(dir / "ffmpeg", R"sh(for folder in "$@"; do :; done
start=$(cat "$folder/start")
while [ ! -e "$folder/stop" ]; do
  elapsed=$(( ($(date +%s%N) - start) / 1000 ))
  [ $elapsed -gt 60000000 ] && break
  echo "out_time_ms=$elapsed"
  sleep 0.05
done
)sh");
  struct Case {
    std::optional<double> duration;
    Json first_percent;
  };
  // With no duration the first event's percent is null; a duration of 0 or below gives 0.
  const Case cases[] = {{std::nullopt, Json()}, {0.0, Json(0)}, {-3.0, Json(0)}};
  // The cases run side by side: each takes a little over 2 s.
  std::vector<std::thread> runs;
  // Each case has its own folder, named by index, for its start and stop files, so the three
  // threads can share one script.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&dir, &c = cases[i], folder = dir / std::to_string(i)] {
      fs::create_directories(folder);
      Runner r;
      testing::write_file(folder / "start",
                          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
      // The run gets its own thread so this one can poll the events and write the stop file.
      auto run = std::async(std::launch::async, [&] {
        return run_ffmpeg_with_progress(dir / "ffmpeg", {folder.string()}, r.app, "join",
                                        c.duration);
      });
      auto seen = [&] {
        std::lock_guard lock(r.sink->m);
        return r.sink->events.size();
      };
      // Polls every 10 ms until two events have come or the run has ended, so a run that finishes
      // early cannot hang the case.
      while (seen() < 2 &&
             run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      }
      // The stop file ends the script's loop, and its exit 0 lets the run succeed.
      testing::write_file(folder / "stop", "");
      ASSERT_TRUE(run.get());
      auto events = r.payloads();
      ASSERT_EQ(events.size(), 2u) << json::compact(Json(events));
      EXPECT_EQ(events[0]["percent"], c.first_percent);
      EXPECT_TRUE(events[1]["percent"].is_null());
      EXPECT_GE(events[1]["seconds"].get<double>(), 1.9);
      EXPECT_EQ(events[1]["stage"], "join");
    });
  }
  for (auto& t : runs) t.join();
}

TEST(RunFfmpegWithProgress, FailureTexts) {
  testing::TempDir dir;
  const std::string p = (dir / "ffmpeg").string();
  struct Case {
    std::string script;  // empty: no program at all
    std::string error;
  };
  // Exit 0 succeeds, and a non-zero code with no error text gets a fixed phrase. Error text is
  // trimmed of surrounding blanks and empty lines. A signal gives exit code -1, with the -version
  // hint when nothing reached the error stream. A missing program reports the OS error.
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "FFmpeg failed with exit code 1: No error output available"},
      {"printf '  \\n boom: bad input \\n\\n' >&2; exit 2",
       "FFmpeg failed with exit code 2: boom: bad input"},
      {"printf '\\377\\376 broken' >&2; exit 3",
       "FFmpeg failed with exit code 3: No error output available"},
      {"kill -KILL $$",
       "FFmpeg failed to execute (exit code -1). Path: " + p + ". Try: " + p + " -version"},
      {"echo dying >&2; kill -TERM $$", "FFmpeg failed with exit code -1: dying"},
      {"", "Failed to execute FFmpeg at " + p +
               ": No such file or directory (os error 2). Check that ffmpeg exists and may be "
               "executed."},
  };
  for (const auto& c : cases) {
    // Removed before each case so the empty-script case finds no program at all.
    fs::remove(dir / "ffmpeg");
    if (!c.script.empty()) testing::write_script(dir / "ffmpeg", c.script + "\n");
    Runner r;
    auto status = run_ffmpeg_with_progress(dir / "ffmpeg", {}, r.app, "video", std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.script;
    } else {
      ASSERT_FALSE(status) << c.script;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own open descriptor is counted too; comparing two counts taken the same way
  // cancels it out.
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The thread that reads FFmpeg's error output cannot start (as under an
// address-space limit): the run answers an error instead of ending the
// program, FFmpeg is ended and waited for, and its pipes are closed.
TEST(RunFfmpegWithProgress, AReaderThatCannotStartEndsFfmpegAndAnswersAnError) {
  testing::TempDir dir;
  const fs::path started = dir / "pid";
  // The pid goes to a .new file that is then renamed into place, so the waiting hook never reads a
  // half-written number; exec keeps that pid for the 600 s sleep.
  testing::write_script(dir / "ffmpeg", "echo $$ > '" + started.string() + ".new'\nmv '" +
                                            started.string() + ".new' '" + started.string() +
                                            "'\nexec sleep 600\n");
  // Replaces the start of the error-output reader thread: it waits up to 20 s for FFmpeg to write
  // its pid, then fails with the EAGAIN text.
  set_stderr_reader_start_for_testing([&](std::string, rt::Task) -> Result<rt::Thread> {
    // FFmpeg runs meanwhile: the failure comes once it has started.
    testing::wait_for_state([&] { return fs::exists(started); }, std::chrono::seconds(20));
    return Err(text::os_error_text(EAGAIN));
  });
  const std::size_t descriptors = open_descriptors();
  Runner r;
  auto status = run_ffmpeg_with_progress(dir / "ffmpeg", {}, r.app, "video", 2.0);
  // Reset before the assertions so an early return cannot leave the failing hook in place.
  set_stderr_reader_start_for_testing({});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Could not start the reader of FFmpeg's error output: " + text::os_error_text(EAGAIN));
  ASSERT_TRUE(fs::exists(started));
  const pid_t pid = std::stoi(testing::read_file(started));
  // kill with signal 0 fails with ESRCH only once the process is gone and reaped; an unwaited
  // zombie would still answer.
  EXPECT_EQ(::kill(pid, 0), -1) << "FFmpeg was ended and waited for";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(open_descriptors(), descriptors) << "no pipe is left open";
  // Not even the initial progress event is emitted when the reader cannot start.
  EXPECT_TRUE(r.payloads().empty());
}

TEST(RunFfmpegWithProgress, ABusyErrorStreamDoesNotStallTheRun) {
  testing::TempDir dir;
  // Two megabytes on the error stream come before any progress line, far more than a pipe buffers,
  // so the run must drain that stream while it reads standard output. The 2 MB line of 'o' then
  // tests a very long line with no key.
  testing::write_script(dir / "ffmpeg", R"(head -c 2000000 /dev/zero | tr '\0' 'e' >&2
echo out_time_us=1000000
head -c 2000000 /dev/zero | tr '\0' 'o'
echo
echo out_time_us=2000000
exit 4
)");
  Runner r;
  auto status = run_ffmpeg_with_progress(dir / "ffmpeg", {}, r.app, "audio", 2.0);
  ASSERT_FALSE(status);
  // All 2,000,000 bytes of error output are kept after the prefix; having no blanks, none are
  // trimmed.
  EXPECT_EQ(status.error().message().size(),
            std::string("FFmpeg failed with exit code 4: ").size() + 2000000);
  auto events = r.payloads();
  // The start event comes first, then 1 s of 2 s as 50 and 2 s as 100; the long 'o' line adds
  // nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["percent"], 50);
  EXPECT_EQ(events[2]["percent"], 100);
}

TEST(LocateFfmpeg, TakesTheFirstCandidateThenPath) {
  ScopedProcessState restore;
  testing::TempDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "bin");
  fs::current_path(dir / "work");
  // /proc/self/exe is the test binary, so the candidates relative to the executable are built from
  // its folder, its parent and its grandparent.
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();

  // With an empty PATH every candidate fails, and the error lists each in search order with its
  // label, ending with the PATH lookup.
  setenv("PATH", "", 1);
  auto missing = locate_ffmpeg();
  ASSERT_FALSE(missing);
  const std::string tail = "/binaries/linux/ffmpeg";
  EXPECT_EQ(missing.error().message(),
            "FFmpeg binary not found. Checked paths:\n- " + (dir / "work").string() + tail +
                " (development)\n- " + exe_dir.string() + tail + " (app directory)\n- " +
                exe_dir.parent_path().string() + tail + " (parent directory)\n- " +
                exe_dir.string() + tail + " (target)\n- " +
                exe_dir.parent_path().parent_path().string() + tail +
                " (project root)\n- ffmpeg (PATH)");

  testing::write_script(dir / "bin/ffmpeg", "exit 0\n");
  // The missing folder first in PATH is skipped and the script in bin is taken.
  setenv("PATH", ("/nonexistent:" + (dir / "bin").string()).c_str(), 1);
  ::testing::internal::CaptureStdout();
  auto on_path = locate_ffmpeg();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Using FFmpeg from PATH: " + (dir / "bin/ffmpeg").string() + "\n");
  EXPECT_EQ(*on_path, dir / "bin/ffmpeg");

  // Once the development copy exists under the working directory, it wins over PATH.
  testing::write_script(dir / "work/binaries/linux/ffmpeg", "exit 0\n");
  ::testing::internal::CaptureStdout();
  auto development = locate_ffmpeg();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Using FFmpeg from source: " + (dir / "work/binaries/linux/ffmpeg").string() + "\n");
  EXPECT_EQ(*development, dir / "work/binaries/linux/ffmpeg");
}

TEST(EncoderProbe, WaitsForTheFirstPageThenChecksInOrderAtALowerPriority) {
  ScopedProcessState restore;
  unsetenv("QXR_VIDEO_ENCODER");
  testing::TempDir dir;
  fs::current_path(dir.path());
  const fs::path log = dir / "probes";
  // Records the encoder it was asked to try and its own priorities, then
  // fails as an encoder without hardware does.
  testing::write_script(dir / "binaries/linux/ffmpeg", R"sh(
encoder=""; previous=""
for a in "$@"; do [ "$previous" = "-c:v" ] && encoder="$a"; previous="$a"; done
echo "$encoder nice=$(cut -d' ' -f19 /proc/$$/stat) $(ionice -p $$)" >> ")sh" +
                                                           log.string() + R"sh("
exit 1
)sh");
  ::testing::internal::CaptureStdout();
  // A starting window holds the probe back until its first page is up.
  startup_gate::close();
  spawn_encoder_probe();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(fs::exists(log)) << "no FFmpeg run before the page has loaded";
  startup_gate::open();
  std::vector<std::string> lines;
  // Polls up to 400 × 50 ms = 20 s for the three probe lines, rereading the whole log each time.
  for (int i = 0; i < 400 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines.clear();
    std::istringstream in(testing::read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The probe has run (its checks are all there), so this waits for its
  // choice rather than making one.
  const H264Encoder chosen = choose_h264_encoder(dir / "binaries/linux/ffmpeg");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The hardware encoders are tried as nvenc, qsv, amf, each with nice 10 and best-effort I/O
  // priority 7. Each one fails, so libx264 is chosen and the fallback message is printed.
  EXPECT_EQ(lines, (std::vector<std::string>{"h264_nvenc nice=10 best-effort: prio 7",
                                             "h264_qsv nice=10 best-effort: prio 7",
                                             "h264_amf nice=10 best-effort: prio 7"}));
  EXPECT_EQ(chosen, H264Encoder::Libx264);
  EXPECT_NE(out.find("No working hardware H.264 encoder — using libx264"), std::string::npos)
      << out;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 0) << "the calling thread keeps its priority";
}

TEST(ParseVideoSize, TakesTheFirstTokenWithBothSidesAtLeastSixteen) {
  struct Case {
    std::string banner;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // Each case fits this rule: the first WxH token on a Video stream line whose sides are both at
  // least 16. An audio stream's size is ignored, a later smaller video stream loses to the first,
  // a side that overflows uint32 fails, and a leading + is accepted.
  const Case cases[] = {
      {"  Stream #0:0: Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1920x1080 "
       "[SAR 1:1 DAR 16:9], 30 fps",
       std::pair{1920u, 1080u}},
      {"  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv), 160x120, SAR 1:1 DAR 4:3, 15 fps",
       std::pair{160u, 120u}},
      {"  Stream #0:0: Video: rawvideo, 8x8, 1x1", std::nullopt},
      {"  Stream #0:1: Audio: opus, 48000 Hz, 1920x1080", std::nullopt},
      {"Input #0\n  Stream #0:0: Audio: aac\n  Stream #0:1: Video: h264, 640x360\n"
       "  Stream #0:2: Video: png, 32x32",
       std::pair{640u, 360u}},
      {"Video: x, 99999999999x100", std::nullopt},
      {"Video: x, +64x+48", std::pair{64u, 48u}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_video_size(c.banner), c.size) << c.banner;
}

TEST(Probes, DurationAndSizeOfRealMedia) {
  testing::TempDir dir;
  fs::path ffmpeg = "/usr/bin/ffmpeg";
  auto webm = testing::make_media(dir.path(), Media::WebmVp9Opus);
  auto wav = testing::make_media(dir.path(), Media::Wav);
  // Needs the real /usr/bin/ffmpeg. The generated media last about 2 s, and a stream the file
  // lacks, a missing file or a missing ffmpeg all give nullopt rather than an error.
  auto video = probe_stream_duration(ffmpeg, webm, "0:v:0");
  auto audio = probe_stream_duration(ffmpeg, webm, "0:a:0");
  ASSERT_TRUE(video && audio);
  EXPECT_NEAR(*video, 2.0, 0.15);
  EXPECT_NEAR(*audio, 2.0, 0.15);
  EXPECT_NEAR(*probe_stream_duration(ffmpeg, wav, "0:a:0"), 2.0, 0.05);
  EXPECT_EQ(probe_stream_duration(ffmpeg, wav, "0:v:0"), std::nullopt);
  EXPECT_EQ(probe_stream_duration(ffmpeg, dir / "missing.webm", "0:v:0"), std::nullopt);
  EXPECT_EQ(probe_stream_duration(dir / "no-ffmpeg", webm, "0:v:0"), std::nullopt);

  EXPECT_EQ(probe_video_size(ffmpeg, webm), (std::pair{160u, 120u}));
  EXPECT_EQ(probe_video_size(ffmpeg, wav), std::nullopt);
  EXPECT_EQ(probe_video_size(dir / "no-ffmpeg", webm), std::nullopt);
}

TEST(EncoderChoice, FromTheEnvironment) {
  ScopedProcessState restore;
  struct Case {
    std::optional<std::string> value;
    std::optional<H264Encoder> encoder;
    std::string printed;
  };
  // The value is trimmed and lowercased; short and h264_ names both match, and x264, libx264 and
  // cpu all pick libx264. Unset gives nullopt silently, while an empty or unknown value is printed
  // trimmed and lowercased, with quotes and backslashes escaped.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {" NVENC ", H264Encoder::Nvenc, ""},
      {"h264_nvenc", H264Encoder::Nvenc, ""},
      {"qsv", H264Encoder::Qsv, ""},
      {"H264_QSV", H264Encoder::Qsv, ""},
      {"amf", H264Encoder::Amf, ""},
      {"\th264_amf\n", H264Encoder::Amf, ""},
      {"x264", H264Encoder::Libx264, ""},
      {"LibX264", H264Encoder::Libx264, ""},
      {"cpu", H264Encoder::Libx264, ""},
      {"", std::nullopt,
       "Ignoring unknown QXR_VIDEO_ENCODER value: \"\" (expected nvenc|qsv|amf|x264)\n"},
      {" VAAPI ", std::nullopt,
       "Ignoring unknown QXR_VIDEO_ENCODER value: \"vaapi\" (expected nvenc|qsv|amf|x264)\n"},
      {"a\"b\\c", std::nullopt,
       "Ignoring unknown QXR_VIDEO_ENCODER value: \"a\\\"b\\\\c\" (expected nvenc|qsv|amf|x264)\n"},
      {"\xff", std::nullopt, ""},
  };
  // Each case sets or clears the variable itself, so an earlier case cannot leak into it.
  for (const auto& c : cases) {
    if (c.value)
      setenv("QXR_VIDEO_ENCODER", c.value->c_str(), 1);
    else
      unsetenv("QXR_VIDEO_ENCODER");
    ::testing::internal::CaptureStdout();
    auto encoder = encoder_from_env();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.value.value_or("(unset)");
    EXPECT_EQ(encoder, c.encoder) << c.value.value_or("(unset)");
  }
}

TEST(DebugForm, QuotesEachTextAndEscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/path é.webm", "\"plain/path é.webm\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\a bs\b ff\f esc\x1b del\x7f", R"("bell\u{7} bs\u{8} ff\u{c} esc\u{1b} del\u{7f}")"},
      {"c1\xc2\x85\xc2\x9f kept\xc2\xa0", "\"c1\\u{85}\\u{9f} kept\xc2\xa0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
  // A list prints as brackets around its quoted items separated by ", ", and an empty list as [].
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"-i", "my\nfile.webm", "-y"}), R"(["-i", "my\nfile.webm", "-y"])");
}

TEST(EncoderChoice, TestEncodesWithTheRealFfmpeg) {
  // A real test encode: libx264 works, the AMF and NVENC encoders fail on these machines, and a
  // missing binary counts as failure.
  EXPECT_TRUE(probe_h264_encoder("/usr/bin/ffmpeg", H264Encoder::Libx264));
  // Debian's FFmpeg has no AMF encoder and these machines have no NVIDIA device.
  EXPECT_FALSE(probe_h264_encoder("/usr/bin/ffmpeg", H264Encoder::Amf));
  EXPECT_FALSE(probe_h264_encoder("/usr/bin/ffmpeg", H264Encoder::Nvenc));
  EXPECT_FALSE(probe_h264_encoder("/nonexistent/ffmpeg", H264Encoder::Libx264));
}

TEST(BuildEncodeArgs, EncoderArgumentsThenTheCommonTail) {
  const std::vector<std::string> tail = {"-c:a",      "aac",        "-b:a", "128k",
                                         "-movflags", "+faststart", "-y",   "out.mp4"};
  struct Case {
    H264Encoder encoder;
    std::vector<std::string> middle;
  };
  const Case cases[] = {
      {H264Encoder::Nvenc,
       {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"}},
      {H264Encoder::Qsv, {"-c:v", "h264_qsv", "-global_quality", "19"}},
      {H264Encoder::Amf,
       {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23"}},
      {H264Encoder::Libx264,
       {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "28"}},
  };
  for (const auto& c : cases) {
    // The capture's picture and the audio file's sound, whatever else
    // either holds; a capture that is its own audio gives its own sound, if
    // it has one.
    for (const std::string audio : {"a.wav", "v.webm"}) {
      // The pad filter rounds each side up to even, so 641x479 becomes 642x480. A trailing ? makes
      // a map optional, while the separate audio file's 1:a:0 must exist. A capture that is its
      // own audio is still passed as a second input, but its sound is mapped from input 0.
      std::vector<std::string> expected = {"-i",   "v.webm",
                                           "-i",   audio,
                                           "-map", "0:v:0?",
                                           "-map", audio == "a.wav" ? "1:a:0" : "0:a:0?",
                                           "-vf",  "pad=ceil(iw/2)*2:ceil(ih/2)*2"};
      // Encoder arguments sit between the mapping and the shared tail of AAC 128k audio,
      // +faststart and -y.
      expected.insert(expected.end(), c.middle.begin(), c.middle.end());
      expected.insert(expected.end(), tail.begin(), tail.end());
      EXPECT_EQ(build_encode_args("v.webm", audio, "out.mp4", c.encoder), expected);
    }
  }
  // The remux copies the capture with its own sound, or its picture with
  // the audio file's sound (which MP4 takes only encoded when it is PCM).
  EXPECT_EQ(build_remux_args("v.webm", "v.webm", "out.mp4"),
            (std::vector<std::string>{"-i", "v.webm", "-map", "0:v:0?", "-map", "0:a:0?", "-c",
                                      "copy", "-movflags", "+faststart", "-y", "out.mp4"}));
  EXPECT_EQ(build_remux_args("v.webm", "a.wav", "out.mp4"),
            (std::vector<std::string>{"-i", "v.webm", "-i", "a.wav", "-map", "0:v:0?", "-map",
                                      "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k",
                                      "-movflags", "+faststart", "-y", "out.mp4"}));
}

// What the proof of a writer's output answers for a whole file and for the
// ways a full disk or a cut leaves one: an index without its data, data
// turned to zeros under a whole index, an expectation the file falls short
// of, and a cut that leaves each stream within the range an encode may give
// (the sound of a screen share that ended early).
TEST(OutputPlays, AWholeFilePassesAndATornOneSaysWhy) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  testing::TempDir dir;
  // The index first, as the writers' "+faststart" puts it.
  auto whole_copy = [&](const std::string& name, const testing::SegmentSpec& spec) {
    // Builds a segment, remuxes it with +faststart, and returns the segment with the whole file's
    // bytes, so cases can write cut or altered copies.
    const fs::path segment = dir.path() / (name + ".segment.mp4");
    testing::make_segment(segment, spec);
    const fs::path whole = dir.path() / (name + ".mp4");
    auto made = process::run(ffmpeg,
                             {"-v", "error", "-i", segment.string(), "-c", "copy", "-movflags",
                              "+faststart", "-y", whole.string()},
                             {process::Stdio::Null, process::Stdio::Null});
    EXPECT_TRUE(made && made->exit_code == 0);
    return std::pair{segment, testing::read_file(whole)};
  };
  const auto [segment, bytes] = whole_copy("whole", {320, 240, 6, 6});
  // Keeps 70% of the file: the index, which +faststart put at the front, survives while later data
  // is lost.
  const std::size_t cut = bytes.size() * 7 / 10;
  // Expectations are taken from the segment itself, so the whole copy passes against them.
  const ExpectedStreams as_made = expected_from_copy(ffmpeg, segment);
  ASSERT_TRUE(as_made.video && as_made.audio);
  ExpectedStreams longer = as_made;
  // Asks for 12 s of video, more than the file holds, for the shorter-than-its-inputs case.
  longer.video = ExpectedSeconds{12, 12};
  const auto [shared, shared_bytes] = whole_copy("shared", {320, 240, 4, 14});
  // The sound's expectation spans 4 to 14 s, so the file with more sound than picture still
  // passes.
  const ExpectedStreams in_range = {ExpectedSeconds{4, 4}, ExpectedSeconds{4, 14}, 1};
  struct Case {
    std::string label;
    std::string content;
    ExpectedStreams expected;
    std::string error;  // a part of the error; "" for a pass
  };
  // The no-index case keeps only the second half, dropping the front where the index sits. The
  // zeros case keeps the length and the index but blanks the data after 70%.
  const Case cases[] = {
      {"whole", bytes, as_made, ""},
      {"cut after 70%", bytes.substr(0, cut), as_made, "its video lasts "},
      {"zeros after 70%", bytes.substr(0, cut) + std::string(bytes.size() - cut, '\0'), as_made,
       "its last seconds of video do not decode"},
      {"no index", bytes.substr(bytes.size() / 2), as_made, "it cannot be opened"},
      {"shorter than its inputs", bytes, longer, "where its inputs hold 12.00s"},
      {"sound longer than the picture", shared_bytes, in_range, ""},
      {"its sound cut off", shared_bytes.substr(0, shared_bytes.size() * 9 / 10), in_range,
       "its data ends at "},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "out.mp4";
    testing::write_file(file, c.content);
    auto plays = check_output_plays(ffmpeg, file, c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(plays) << c.label << ": " << plays.error().message();
    } else {
      ASSERT_FALSE(plays) << c.label;
      EXPECT_NE(plays.error().message().find(c.error), std::string::npos)
          << c.label << ": " << plays.error().message();
    }
  }
}

// A stream copy's listing: each stream's packets, where they end, and the
// seconds they hold, a jump of the timestamps (the packet before it lasts
// until the next in MP4) counting as long as the stream's usual packet; a
// packet without a time is no time of the stream; the duration the input's
// description names.
TEST(PacketListing, PacketsEndsAndTheSecondsTheyHold) {
  std::string listing =
      "#tb 0: 1/1000\n#media_type 0: video\n#tb 1: 1/48000\n#media_type 1: audio\n";
  // Video in a 1/1000 time base: 40 packets of 100 ms from 1.0 s, so the last ends at 4.9 + 0.1 =
  // 5.0 s and they hold 4.0 s.
  for (int i = 0; i < 40; ++i) listing += fmt::format("0, {0}, {0}, 100, 9, 0x1\n", 1000 + i * 100);
  // Sound of 20 ms packets whose timestamps jump by 5 s after the 20th.
  for (int i = 0; i < 40; ++i)
    listing += fmt::format("1, {0}, {0}, {1}, 9, 0x1\n", i * 960 + (i > 19 ? 48000 * 5 - 960 : 0),
                           i == 19 ? 48000 * 5 : 960);
  // A timestamp of INT64_MIN marks a packet without a time, which adds nothing to the count of 40.
  listing += "1, -9223372036854775808, -9223372036854775808, 960, 9, 0x1\n";
  const auto parsed = parse_packet_listing(
      listing,
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n  Duration: 00:01:02.50, start: 0.0\n",
      true);
  // Read from the Duration line: 00:01:02.50 is 62.5 s.
  EXPECT_EQ(parsed.container_seconds, 62.5);
  ASSERT_TRUE(parsed.video && parsed.audio);
  EXPECT_EQ(parsed.video->count, 40u);
  EXPECT_DOUBLE_EQ(parsed.video->first, 1.0);
  EXPECT_DOUBLE_EQ(parsed.video->end, 5.0);
  EXPECT_DOUBLE_EQ(parsed.video->held, 4.0);
  EXPECT_EQ(parsed.audio->count, 40u);
  // At 1/48000, 960 ticks are 20 ms. The last packet starts at (38 × 960 + 240000) / 48000 = 5.76
  // s and ends at 5.78 s, while the 5 s jump after packet 19 is held as one 20 ms packet.
  EXPECT_NEAR(parsed.audio->end, 40 * 0.02 + 5 - 0.02, 1e-9);
  EXPECT_NEAR(parsed.audio->held, 40 * 0.02, 1e-9) << "the jump holds one packet's sound";
  ASSERT_EQ(parsed.audio->packets.size(), 40u);
  EXPECT_NEAR(parsed.audio->packets[19].second, 0.02, 1e-9);
  // "Duration: N/A" gives no container length.
  EXPECT_EQ(parse_packet_listing("", "  Duration: N/A, start: 0.0\n", false).container_seconds,
            std::nullopt);
  EXPECT_FALSE(parse_packet_listing("#tb 0: 1/1000\n#media_type 0: audio\n", "", false).audio)
      << "a stream without a packet";
}

}  // namespace
}  // namespace qxr::video
