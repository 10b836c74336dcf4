// The recorder's commands through the headless driver, against the test
// PulseAudio server and the fake back end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/process.h"
#include "fixtures/drive.h"
#include "fixtures/fake_backend.h"
#include "fixtures/pulse.h"
#include "fixtures/time_scale.h"
#include "recordings/claim.h"
#include "video/support.h"

namespace qxr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a decoded WAV file: its channel count, sample rate and every sample as float, interleaved
// by channel as the file stores them.
struct WavFile {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;
};

// Decodes a file into a WavFile. If the file can't be opened, the result has 0 channels, rate 0
// and no samples, so a caller's channel or rate check fails instead of reading garbage.
WavFile read_wav(const fs::path& p) {
  WavFile w;
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return w;
  w.channels = info.channels;
  w.rate = info.samplerate;
  // The sample count is frames times channels. For example, 2 s of stereo at 48000 Hz is 96000
  // frames, which gives 192000 floats.
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  // Reads by frames, not samples, so it fills exactly the buffer sized above.
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

// Runs a tool found on PATH with both streams piped, and stores its exit code in `code`, or -1
// when the run itself fails.
std::string tool_output(const char* tool, const std::vector<std::string>& args, int* code) {
  auto out = process::run(*process::find_in_path(tool), args,
                          {process::Stdio::Pipe, process::Stdio::Pipe});
  *code = out ? out->exit_code : -1;
  // Stdout comes first, then stderr, in one string, so a caller comparing the text exactly also
  // expects an empty stderr. A failed run gives "".
  return out ? out->out + out->err : "";
}

// The container's duration in seconds as ffprobe reports it, or -1 when ffprobe exits non-zero. A
// check of `>= 0` therefore means the file was readable.
double ffprobe_duration(const fs::path& p) {
  int code = 0;
  std::string out = tool_output(
      "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()},
      &code);
  // With `csv=p=0` the output is the bare number, for example "4.512000\n", which atof reads as
  // 4.512.
  return code == 0 ? std::atof(out.c_str()) : -1;
}

// Each test gets its own home with a recordings directory and a fake back end. Drivers started
// through env() see both.
class AudioDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here records from the suite's PulseAudio server, so without it the test fails at
    // once instead of timing out later.
    ASSERT_TRUE(pulse_available()) << "the test PulseAudio server (scripts/test) is not running";
    fs::create_directories(home_.recordings());
  }
  // The home's environment plus the fake back end's CA file, so the driver accepts the back end's
  // certificate.
  std::map<std::string, std::string> env() {
    auto e = home_.env();
    e["QXR_TEST_SERVICE_CA"] = backend_.ca_file().string();
    return e;
  }
  // A start request whose output lies in the recordings directory. The recorder derives
  // `<stem>_mic.wav` and `<stem>_loopback.wav` from it, so "meeting.wav" yields meeting_mic.wav
  // and meeting_loopback.wav.
  Json start_args(const std::string& name = "meeting.wav") {
    return {{"outputPath", (home_.recordings() / name).string()}};
  }
  // Gives the driver tokens and points its auth base URL at the fake back end. This must come
  // before any stop that uploads or summarizes.
  void sign_in(Driver& d) {
    Json r = d.call(cmd("update_auth_tokens", {{"accessToken", "acc-audio-1"},
                                               {"refreshToken", "ref-audio-1"},
                                               {"authApiBaseUrl", backend_.service_url()}}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  // The payloads of every event so far whose "event" field equals `name`, in the order the driver
  // recorded them.
  std::vector<Json> events_named(Driver& d, const std::string& name) {
    std::vector<Json> out;
    for (auto& e : d.events())
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  // Waits for `count` events of that name.
  std::vector<Json> wait_events(Driver& d, const std::string& name, std::size_t count,
                                std::chrono::milliseconds limit = 20s) {
    // The limit is scaled like the other waits, so slower builds get proportionally longer.
    auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    // Returns on the scaled deadline even with fewer events than asked for. Callers check the size
    // themselves.
    while (events_named(d, name).size() < count && std::chrono::steady_clock::now() < until) {
      d.send(cmd("get_samples_processed"));  // keeps output flowing
      d.reply();
      std::this_thread::sleep_for(50ms);
    }
    return events_named(d, name);
  }

  PrivateHome home_;
  FakeBackend backend_;
};

// A 1000 Hz stereo 48 kHz tone on the speakers and a 440 Hz mono 44.1 kHz tone on the mic feed.
// Each file is later checked for its own format and frequency, so a swapped or mixed capture shows
// up.
TEST_F(AudioDrive, TonesAreRecordedAndTheLoopbackIsUploaded) {
  Tone speakers(kSpeakers, 1000, 48000, 2);
  Tone microphone(kMicFeed, 440, 44100, 1);
  Driver d(env());
  sign_in(d);
  Json started = d.call(cmd("start_system_audio_recording", start_args()));
  ASSERT_EQ(started.dump(), R"({"ok":null})");
  // Three seconds of stereo float at 48000 Hz is about 1.15 MB. That is well above the 500 KiB the
  // summary needs.
  std::this_thread::sleep_for(3s);
  Json level = d.call(cmd("get_max_audio_level"));
  // The tone must register as more than 0.4 on the recorder's peak level. Near silence would fail
  // here.
  EXPECT_GT(level["ok"].get<double>(), 0.4);
  Json stop = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()},
                          {"summarizeApiBaseUrl", backend_.service_url()},
                          {"allowSummarize", true},
                          {"allowUploadToStorage", true}}));
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  const fs::path mic = home_.recordings() / "meeting_mic.wav";
  const fs::path loopback = home_.recordings() / "meeting_loopback.wav";
  // The loopback file is the one reported as the local file and the one that is uploaded. The mic
  // file is only reported.
  EXPECT_EQ(stop["ok"].dump(), Json({{"localFilePath", loopback.string()},
                                     {"isSummarizing", true},
                                     {"micFilePath", mic.string()},
                                     {"loopbackFilePath", loopback.string()}})
                                   .dump());
  // The requested name itself is never written. Only the two derived files are.
  EXPECT_FALSE(fs::exists(home_.recordings() / "meeting.wav"));
  // After a stop, both the sample counter and the level read zero.
  EXPECT_EQ(d.call(cmd("get_samples_processed")).dump(), R"({"ok":0})");
  EXPECT_EQ(d.call(cmd("get_audio_level")).dump(), R"({"ok":0.0})");

  auto storage = wait_events(d, "storage-upload-status", 1);
  auto summary = wait_events(d, "summarize-status", 1);
  d.finish();
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(
      storage[0].dump(),
      Json({{"filePath", loopback.string()}, {"source", "audio"}, {"status", "DONE"}}).dump());
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["status"], "SUMMARIZING");
  // The summary event carries exactly "status" and "data". It has no error field on success.
  EXPECT_EQ(summary[0].size(), 2u);
  EXPECT_TRUE(summary[0]["data"]["statusConvert"].contains("trackingKey"));

  // The storage service received the loopback file, under its own name.
  auto puts = backend_.requests("put");
  ASSERT_EQ(puts.size(), 1u);
  // Byte-for-byte equal: the stored object is the loopback file as it was left on disk.
  EXPECT_EQ(read_file(puts[0]["file"].get<std::string>()), read_file(loopback));
  auto links = backend_.requests("upload-link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_NE(links[0].dump().find("meeting_loopback.wav"), std::string::npos);

  struct Want {
    fs::path file;
    int channels, rate;
    double frequency;
  };
  // Loopback: 2 channels at 48000 Hz carrying 1000 Hz. Mic: 1 channel at 44100 Hz carrying 440 Hz.
  for (const auto& w : std::vector<Want>{{loopback, 2, 48000, 1000}, {mic, 1, 44100, 440}}) {
    SCOPED_TRACE(w.file.string());
    int code = 0;
    std::string probe =
        tool_output("ffprobe",
                    {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                     "-of", "default=nw=1", w.file.string()},
                    &code);
    EXPECT_EQ(code, 0);
    // The output must be exactly these three lines, so the file holds one 32-bit float PCM stream
    // and ffprobe wrote nothing to stderr.
    EXPECT_EQ(probe, fmt::format("codec_name=pcm_f32le\nsample_rate={}\nchannels={}\n", w.rate,
                                 w.channels));
    tool_output("sox", {"--i", w.file.string()}, &code);
    EXPECT_EQ(code, 0);
    WavFile wav = read_wav(w.file);
    ASSERT_EQ(wav.channels, w.channels);
    ASSERT_EQ(wav.rate, w.rate);
    // More than 2 s of audio. For the loopback that is more than 48000 × 2 × 2 = 192000 floats.
    ASSERT_GT(wav.samples.size(), static_cast<std::size_t>(w.rate * w.channels * 2));
    // The strongest frequency is measured over a half-second window (24000 frames for the
    // loopback) and must lie within 5 Hz of the tone.
    EXPECT_NEAR(
        dominant_frequency(wav.samples, w.channels, w.rate, static_cast<std::size_t>(w.rate) / 2),
        w.frequency, 5.0);
  }
}

// Path commands, refusals of stop, and a recording too short to summarize.
TEST_F(AudioDrive, StopRefusalsAndATooSmallFile) {
  Driver d(env());
  sign_in(d);
  // The path commands take no recorder.
  EXPECT_EQ(d.call(cmd("get_default_recordings_directory"))["ok"], home_.recordings().string());
  // A name containing ".." is refused, even though it stays inside the directory.
  EXPECT_EQ(d.call(cmd("prepare_recording_path", {{"path", "a..b.wav"}}))["err"],
            "Unsafe recording path: a..b.wav");
  EXPECT_EQ(d.call(cmd("prepare_recording_path", {{"path", "sub/take.wav"}}))["ok"],
            (home_.recordings() / "sub/take.wav").string());
  EXPECT_TRUE(d.call(cmd("generate_recording_filename", {{"format", "MP3"}}))["ok"]
                  .get<std::string>()
                  .ends_with(".mp3"));
  // Nothing to stop yet.
  Json idle = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()}}));
  EXPECT_EQ(idle["err"], "Failed to stop recording: Not currently recording");
  ASSERT_TRUE(d.call(cmd("start_system_audio_recording", start_args("short.wav"))).contains("ok"));
  // A blank storage URL leaves the recording running.
  Json blank = d.call(cmd("stop_and_upload_system_audio_recording",
                          {{"storageApiBaseUrl", "  \u3000"}, {"allowSummarize", true}}));
  // Spaces and U+3000, an ideographic space, count as blank. The refusal leaves the recording
  // running, as the successful pause shows.
  EXPECT_EQ(blank["err"], "storage_api_base_url is required");
  Json paused = d.call(cmd("pause_system_audio_recording"));
  EXPECT_EQ(paused.dump(), R"({"ok":null})");
  Json stop = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()},
                          {"fileName", "  "},
                          {"summarizeApiBaseUrl", backend_.service_url()},
                          {"allowSummarize", true}}));
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  EXPECT_EQ(stop["ok"]["isSummarizing"], true);
  auto summary = wait_events(d, "summarize-status", 1);
  d.finish();
  const fs::path loopback = home_.recordings() / "short_loopback.wav";
  ASSERT_EQ(summary.size(), 1u);
  auto size = fs::file_size(loopback);
  // 512000 bytes is 500 KiB, the threshold named in the error below.
  ASSERT_LT(size, 512000u);
  // The size is shown in KiB with two decimals. For example, 204800 bytes gives "200.00 KB".
  EXPECT_EQ(summary[0].dump(),
            Json({{"error", fmt::format("File too small: The file size ({:.2f} KB) is too small. "
                                        "Minimum file size is 500.00 KB (500KB).",
                                        static_cast<double>(size) / 1024.0)},
                  {"filePath", loopback.string()},
                  {"status", "FAILED"}})
                .dump());
  // Storage upload was not allowed, so no storage event is sent. A too-small file is refused
  // before any summary request reaches the back end.
  EXPECT_TRUE(events_named(d, "storage-upload-status").empty());
  EXPECT_TRUE(backend_.requests("summary").empty());
  EXPECT_TRUE(fs::exists(loopback));
  std::string console;
  for (auto& line : d.console()) console += line + "\n";
  // The console shows a blank file name as given, but replaces the summary URL with the word
  // "provided".
  EXPECT_NE(console.find("stop_and_upload_system_audio_recording called with: storage_url='" +
                         backend_.service_url() +
                         "', file_name=Some(\"  \"), summarize_url=Some(\"provided\")\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("Recording paused - audio stream still running\n"), std::string::npos);
  EXPECT_NE(console.find("✅ Recording stopped. Upload running in background.\n"),
            std::string::npos);
}

// Paths holding a NUL are refused by every path command; a link planted at
// a derived name is never written through; a trailing separator names the
// stem.
TEST_F(AudioDrive, PathsWithANulOrALinkAreRefusedAndATrailingSeparatorNamesTheStem) {
  const fs::path rec = home_.recordings();
  TempDir outside;
  const fs::path target = outside / "precious.txt";
  std::ofstream(target) << "keep me";
  // This link sits exactly where a start of "linked.wav" would write its loopback file, and it
  // points outside the recordings directory.
  fs::create_symlink(target, rec / "linked_loopback.wav");
  Driver d(env());
  // The NUL byte is in the middle, so a check that only looks at the string's end would miss it.
  const std::string nul_path = (rec / "cut").string() + std::string(1, '\0') + ".wav";
  Json nul_start = d.call(cmd("start_system_audio_recording", {{"outputPath", nul_path}}));
  EXPECT_EQ(nul_start.value("err", ""), "Invalid path: " + nul_path) << nul_start.dump();
  const std::string nul_rel = std::string("sub") + std::string(1, '\0') + "/x.wav";
  Json nul_prepare = d.call(cmd("prepare_recording_path", {{"path", nul_rel}}));
  EXPECT_EQ(nul_prepare.value("err", ""), "Invalid path: " + nul_rel) << nul_prepare.dump();
  // Refused paths create no directories on the way.
  EXPECT_FALSE(fs::exists(rec / "cut"));
  EXPECT_FALSE(fs::exists(rec / "sub"));

  Json linked = d.call(cmd("start_system_audio_recording", start_args("linked.wav")));
  EXPECT_EQ(linked.value("err", ""),
            "Output path is a symbolic link: " + (rec / "linked_loopback.wav").string())
      << linked.dump();
  // The file behind the link still holds its original text, so nothing was written through the
  // link.
  EXPECT_EQ(read_file(target), "keep me");

  // A path ending in a separator is taken as the stem "meeting", not as a directory.
  ASSERT_TRUE(d.call(cmd("start_system_audio_recording",
                         {{"outputPath", (rec / "meeting").string() + "/"}}))
                  .contains("ok"));
  std::this_thread::sleep_for(300ms);
  Json stop = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()}}));
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  d.finish();
  EXPECT_TRUE(fs::is_regular_file(rec / "meeting_mic.wav"));
  EXPECT_TRUE(fs::is_regular_file(rec / "meeting_loopback.wav"));
  // No directory named "meeting" is created. The files sit beside it, in the recordings directory.
  EXPECT_FALSE(fs::exists(rec / "meeting"));
}

TEST_F(AudioDrive, UploadFlagsDecideTheTasks) {
  struct Case {
    std::string label;
    Json args;  // beside storageApiBaseUrl
    bool summarizing;
    std::string summarize_shown;  // how the console shows the summary URL
  };
  // Storage upload is off in every case. The summary runs only when both the flag and a non-blank
  // URL are given, and here none of the cases has both, so isSummarizing is false throughout.
  const std::vector<Case> cases = {
      {"no flags", Json::object(), false, "None"},
      {"summary without a URL", {{"allowSummarize", true}}, false, "None"},
      {"summary with a null URL",
       {{"allowSummarize", true}, {"summarizeApiBaseUrl", nullptr}},
       false,
       "None"},
      {"summary with an empty URL",
       {{"allowSummarize", true}, {"summarizeApiBaseUrl", ""}},
       false,
       "Some(\"provided\")"},
      {"summary with a blank URL",
       {{"allowSummarize", true}, {"summarizeApiBaseUrl", " \t"}},
       false,
       "Some(\"provided\")"},
      {"URL without the flag",
       {{"summarizeApiBaseUrl", "https://localhost:1"}},
       false,
       "Some(\"provided\")"},
  };
  Driver d(env());
  sign_in(d);
  // One driver records and stops once per case. Each start reuses meeting.wav, and the test
  // expects every start to succeed, since nothing is left waiting for delivery.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(d.call(cmd("start_system_audio_recording", start_args())).contains("ok"));
    Json args = c.args;
    args["storageApiBaseUrl"] = backend_.service_url();
    Json stop = d.call(cmd("stop_and_upload_system_audio_recording", args));
    ASSERT_TRUE(stop.contains("ok")) << stop.dump();
    EXPECT_EQ(stop["ok"]["isSummarizing"], c.summarizing);
    auto console = d.console();
    bool shown = false;
    // Only the line's ending is compared. "None" means the URL was absent or null, and an empty or
    // blank string still shows as provided.
    for (const auto& line : console) shown |= line.ends_with("summarize_url=" + c.summarize_shown);
    EXPECT_TRUE(shown);
  }
  // Gives any background task time to report before the absence of events and back-end requests is
  // checked.
  std::this_thread::sleep_for(500ms);
  d.finish();
  EXPECT_TRUE(events_named(d, "storage-upload-status").empty());
  EXPECT_TRUE(events_named(d, "summarize-status").empty());
  // The back end saw no request of any kind, not even from sign_in.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AudioDrive, UploadFailuresAreReportedOnceAndTheFilesStay) {
  // Each route answers once with the scripted failure: 500 with text for the link request, and 402
  // with a code and message for the summary.
  backend_.script("upload-link", Json::array({{{"status", 500}, {"body", "storage down"}}}));
  backend_.script(
      "summary",
      Json::array(
          {{{"status", 402}, {"body", {{"code", "QUOTA_EXCEEDED"}, {"error", "Monthly limit"}}}}}));
  Tone speakers(kSpeakers, 1000, 48000, 2);
  Driver d(env());
  sign_in(d);
  ASSERT_TRUE(d.call(cmd("start_system_audio_recording", start_args())).contains("ok"));
  // 2.5 s of 48 kHz stereo float is about 960000 bytes. That is above 512000, so the summary is
  // really sent and is not refused as too small.
  std::this_thread::sleep_for(2500ms);
  Json stop = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()},
                          {"fileName", " take 1 "},
                          {"summarizeApiBaseUrl", backend_.service_url()},
                          {"allowSummarize", true},
                          {"allowUploadToStorage", true}}));
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  auto storage = wait_events(d, "storage-upload-status", 1);
  auto summary = wait_events(d, "summarize-status", 1);
  std::this_thread::sleep_for(300ms);
  d.finish();
  const std::string loopback = (home_.recordings() / "meeting_loopback.wav").string();
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0]["status"], "FAILED");
  EXPECT_EQ(storage[0]["source"], "audio");
  EXPECT_EQ(storage[0]["filePath"], loopback);
  EXPECT_NE(storage[0]["error"].get<std::string>().find("storage down"), std::string::npos);
  ASSERT_EQ(summary.size(), 1u);
  // The back end's code and message arrive as separate fields, while stderr shows them joined as
  // API_CODE:code:message.
  EXPECT_EQ(summary[0].dump(), Json({{"error", "Monthly limit"},
                                     {"errorCode", "QUOTA_EXCEEDED"},
                                     {"filePath", loopback},
                                     {"status", "FAILED"}})
                                   .dump());
  // The remote name was asked with its spaces.
  auto links = backend_.requests("upload-link");
  ASSERT_EQ(links.size(), 1u);
  // The file name was not trimmed: " take 1 " reaches the back end with its spaces.
  EXPECT_NE(links[0].dump().find(" take 1 "), std::string::npos) << links[0].dump();
  EXPECT_NE(d.stderr_text().find("❌ Upload to summarize API failed for " + loopback +
                                 ": API_CODE:QUOTA_EXCEEDED:Monthly limit"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(loopback));
  EXPECT_TRUE(fs::exists(home_.recordings() / "meeting_mic.wav"));
}

// A quiet null sink is made the default output, so the loopback hears only silence.
TEST_F(AudioDrive, SilenceGivesExactlyOneWarning) {
  NullSink quiet("qxr_quiet", "Quiet Speakers");
  DefaultSink made_default("qxr_quiet");
  Driver d(env());
  ASSERT_TRUE(d.call(cmd("start_system_audio_recording", start_args())).contains("ok"));
  // At 14 s no warning has come yet. The next 3 s must bring it, and the 2 s after that must bring
  // no second one.
  std::this_thread::sleep_for(14s);
  EXPECT_TRUE(events_named(d, "audio-recording-warning").empty());
  auto warnings = wait_events(d, "audio-recording-warning", 1, 3s);
  std::this_thread::sleep_for(2s);
  warnings = events_named(d, "audio-recording-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].dump(), R"({"code":"NO_AUDIO_15_SECONDS"})");
  // Cleans up the audio streams before finish, since this test never issues a stop.
  d.call(cmd("force_cleanup_audio_streams"));
  d.finish();
}

TEST_F(AudioDrive, AKilledRecordingLeavesFilesWithWhatWasCaptured) {
  Tone speakers(kSpeakers, 1000, 48000, 2);
  Driver d(env());
  ASSERT_TRUE(d.call(cmd("start_system_audio_recording", start_args())).contains("ok"));
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4500ms);
  // The driver dies without a stop. Whatever reached the files must still be a readable WAV.
  d.kill_hard();
  double captured =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const char* name : {"meeting_mic.wav", "meeting_loopback.wav"}) {
    double duration = ffprobe_duration(home_.recordings() / name);
    EXPECT_GE(duration, 0) << name;
    // Each file's length must be within 2 s of the wall time from start to kill, about 4.5 s.
    EXPECT_NEAR(duration, captured, 2.0) << name;
  }
}

TEST_F(AudioDrive, NoServerAnswersClearlyAndALaterStartWorks) {
  TempDir dir;
  auto socket = dir / "native";
  auto e = env();
  // This socket does not exist yet, so every connection attempt is refused.
  e["PULSE_SERVER"] = "unix:" + socket.string();
  Driver d(e);
  const std::string refused = "Could not connect to the sound server: Connection refused";
  for (const char* command : {"get_audio_devices", "find_system_audio_device"}) {
    Json r = d.call(cmd(command));
    EXPECT_EQ(r["err"], refused) << command;
  }
  Json failed = d.call(cmd("start_system_audio_recording", start_args()));
  EXPECT_EQ(failed["err"], refused);
  // A refused start leaves no file behind.
  EXPECT_FALSE(fs::exists(home_.recordings() / "meeting_mic.wav"));
  // The server appears.
  const char* server = std::getenv("PULSE_SERVER");
  ASSERT_NE(server, nullptr);
  // substr(5) drops the 5-character "unix:" prefix from the suite's server address. The link makes
  // the real server reachable at the path the driver already uses.
  fs::create_symlink(std::string(server).substr(5), socket);
  // The same driver now starts, so the earlier refusal was not kept.
  Json started = d.call(cmd("start_system_audio_recording", start_args()));
  EXPECT_EQ(started.dump(), R"({"ok":null})");
  Json stop = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()}}));
  EXPECT_TRUE(stop.contains("ok")) << stop.dump();
  d.finish();
}

TEST_F(AudioDrive, DeviceListingAndDetection) {
  NullSink cable("qxr_cable", "CABLE Output (VB-Audio Virtual Cable)");
  NullSink line("qxr_line", "Line 1 (Virtual Cable)");
  Driver d(env());
  Json devices = d.call(cmd("get_audio_devices"));
  ASSERT_TRUE(devices.contains("ok")) << devices.dump();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < devices["ok"].size(); ++i) {
    // The indexes run 0, 1, 2, … in list order, with no gaps.
    EXPECT_EQ(devices["ok"][i]["index"], i);
    names.push_back(devices["ok"][i]["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Monitor of QXR_Speakers", "Monitor of QXR_Mic_Feed",
                                             "QXR_Microphone",
                                             "Monitor of CABLE Output (VB-Audio Virtual Cable)",
                                             "Monitor of Line 1 (Virtual Cable)"}));
  struct Case {
    std::optional<std::string> preferred;
    std::string name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Monitor of CABLE Output (VB-Audio Virtual Cable)"},
      {"line 1", "Monitor of Line 1 (Virtual Cable)"},
      {"no such device", "Monitor of CABLE Output (VB-Audio Virtual Cable)"},
  };
  for (const auto& c : cases) {
    if (c.preferred) {
      EXPECT_EQ(d.call(cmd("set_preferred_audio_device", {{"name", *c.preferred}})).dump(),
                R"({"ok":null})");
    }
    Json found = d.call(cmd("find_system_audio_device"));
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    EXPECT_EQ(found["ok"]["name"], c.name);
  }
  EXPECT_EQ(d.call(cmd("clear_audio_device_cache")).dump(), R"({"ok":null})");
  Json after = d.call(cmd("find_system_audio_device"));
  // After the cache is cleared, detection is run again and still answers the cable monitor.
  EXPECT_EQ(after["ok"]["name"], "Monitor of CABLE Output (VB-Audio Virtual Cable)");
  d.finish();
}

// The default output removed mid-recording (a headset unplugged): the
// loopback follows the output that is the default now, so nothing fails, and
// both files stay valid.
TEST_F(AudioDrive, ADefaultSinkRemovedMidRecordingIsFollowedAndTheFilesStayValid) {
  // The sink is kept in an optional so the test can remove it mid-recording with reset().
  std::optional<NullSink> sink;
  sink.emplace("qxr_vanishing", "Vanishing Speakers");
  DefaultSink made_default("qxr_vanishing");
  Driver d(env());
  ASSERT_TRUE(d.call(cmd("start_system_audio_recording", start_args())).contains("ok"));
  std::this_thread::sleep_for(1s);
  // Removes the default output one second into the recording.
  sink.reset();
  std::this_thread::sleep_for(500ms);
  Json stop = d.call(cmd("stop_and_upload_system_audio_recording",
                         {{"storageApiBaseUrl", backend_.service_url()}}));
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  d.finish();
  // A removed default output must not surface as a stream error or as a silence warning.
  EXPECT_EQ(d.stderr_text().find("Audio stream error: "), std::string::npos) << d.stderr_text();
  for (const auto& e : d.events()) EXPECT_NE(e["event"], "audio-recording-warning") << e.dump();
  // A fresh null sink renders ahead, so its monitor may not have delivered
  // yet: its file only has to be valid.
  EXPECT_GE(ffprobe_duration(home_.recordings() / "meeting_mic.wav"), 0.5);
  // The loopback file is only checked to be readable, because its new output may not have
  // delivered audio yet.
  EXPECT_GE(ffprobe_duration(home_.recordings() / "meeting_loopback.wav"), 0.0);
}

// A stop whose upload or summary waits at the back end (a slow link
// request, a summary service that takes its time), then a start on the same
// name: the start is refused while the file is still being delivered, the
// stored object is the first recording whole, and once its task has told
// the page, the name records again.
TEST_F(AudioDrive, AStartNeverWritesOverARecordingStillBeingDelivered) {
  struct Case {
    const char* label;
    const char* route;  // held at the back end
    const char* event;  // the held task's event
    Json stop;
  };
  // Each case holds one back-end route at a gate. It then checks that a start on the same name is
  // refused until that route's task has reported.
  const Case cases[] = {
      {"storage upload",
       "upload-link",
       "storage-upload-status",
       {{"storageApiBaseUrl", backend_.service_url()}, {"allowUploadToStorage", true}}},
      {"summary",
       "summary",
       "summarize-status",
       {{"storageApiBaseUrl", backend_.service_url()},
        {"summarizeApiBaseUrl", backend_.service_url()},
        {"allowSummarize", true}}},
  };
  Tone speakers(kSpeakers, 1000, 48000, 2);
  const fs::path loopback = home_.recordings() / "meeting_loopback.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh driver and a reset back end for each case, so requests and events from the first
    // case are not counted in the second.
    backend_.reset();
    backend_.script(c.route, Json::array({{{"gate", c.route}}}));
    Driver d(env());
    sign_in(d);
    ASSERT_EQ(d.call(cmd("start_system_audio_recording", start_args())).dump(), R"({"ok":null})");
    std::this_thread::sleep_for(3s);  // above the summary's 500 KiB
    Json stop = d.call(cmd("stop_and_upload_system_audio_recording", c.stop));
    ASSERT_TRUE(stop.contains("ok")) << stop.dump();
    // The held request has reached the back end, so delivery is under way when the second start is
    // tried.
    ASSERT_TRUE(backend_.wait_held(c.route));
    const std::string first = read_file(loopback);
    // The second start derives the same loopback path, and it is refused while that file is still
    // being delivered.
    Json refused = d.call(cmd("start_system_audio_recording", start_args()));
    EXPECT_EQ(refused["err"],
              "Output path holds a recording that is not yet uploaded: " + loopback.string());
    EXPECT_TRUE(read_file(loopback) == first) << "the file being delivered was written over";
    // The refused start began no recording, so a stop has nothing to stop.
    EXPECT_EQ(d.call(cmd("stop_and_upload_system_audio_recording", c.stop))["err"],
              "Failed to stop recording: Not currently recording");

    backend_.open_gate(c.route);
    auto told = wait_events(d, c.event, 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]["status"], "FAILED") << told[0].dump();
    if (std::string(c.route) == "upload-link") {
      auto puts = backend_.requests("put");
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_TRUE(read_file(puts[0]["file"].get<std::string>()) == first)
          << "the stored object is not the first recording";
    } else {
      auto summaries = backend_.requests("summary");
      ASSERT_EQ(summaries.size(), 1u);
    }
    // Delivered: the name is free again.
    ASSERT_EQ(d.call(cmd("start_system_audio_recording", start_args())).dump(), R"({"ok":null})");
    // A plain stop without upload, so the second recording leaves nothing held at the back end.
    Json last = d.call(cmd("stop_and_upload_system_audio_recording",
                           {{"storageApiBaseUrl", backend_.service_url()}}));
    EXPECT_TRUE(last.contains("ok")) << last.dump();
    d.finish();
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under an address or thread sanitizer. The address-space test is skipped there.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The address space of process `pid` in bytes, or 0.
rlim_t address_space_of(pid_t pid) {
  // The first field of statm is the total program size in pages. For example, 50000 pages at 4096
  // bytes is 204800000 bytes.
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long pages = 0;
  // A process that has ended, or an unreadable file, gives 0. The caller treats 0 as a failure.
  if (!(statm >> pages)) return 0;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Sets only the soft RLIMIT_AS of another process. The hard limit stays infinite, so raising the
// soft limit later is allowed.
bool limit_address_space(pid_t pid, rlim_t bytes) {
  rlimit soft{bytes, RLIM_INFINITY};  // a later call may raise it again
  return ::prlimit(pid, RLIMIT_AS, &soft, nullptr) == 0;
}

// A driver whose address space leaves no room for another thread's stack:
// the start answers the system's error instead of ending the process, and
// leaves no file and no claim; once there is room, a start and a stop work.
TEST_F(AudioDrive, AStartWithNoRoomForItsThreadsAnswersAnError) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's own mappings need an address space without a limit";
  // Small sound-server memory pools (the client's default maps 64 MiB per
  // connection), so that a connection fits where a thread's stack does not.
  TempDir dir;
  // The suite's own client config is copied, so the driver still finds its server, and a smaller
  // shared-memory pool size is appended.
  const fs::path client_conf = dir / "client.conf";
  {
    std::ifstream suite(std::getenv("PULSE_CLIENTCONFIG") ? std::getenv("PULSE_CLIENTCONFIG") : "");
    std::ofstream conf(client_conf);
    // 262144 bytes is 256 KiB per connection's pool.
    conf << suite.rdbuf() << "\nshm-size-bytes = 262144\n";
  }
  DriveOptions options;
  options.env = env();
  // Caps glibc at two malloc arenas, so new threads don't each map an arena of their own into the
  // limited space.
  options.env["MALLOC_ARENA_MAX"] = "2";
  options.env["PULSE_CLIENTCONFIG"] = client_conf.string();
  DriveProcess driver(options);
  driver.send(call_line("get_audio_devices", {}, "listed"));  // the pools' threads are up
  ASSERT_TRUE(driver.wait_replies(1)) << driver.so_far().err;
  // Measured only after the listing has brought the driver's sound-server threads up, so the limit
  // is set above what it already needs.
  const rlim_t used = address_space_of(driver.pid());
  ASSERT_GT(used, 0u);
  // Only 4 MiB (4u << 20 = 4194304 bytes) above current use: room for a connection, not for
  // another capture thread's stack.
  ASSERT_TRUE(limit_address_space(driver.pid(), used + (4u << 20)));

  driver.send(call_line("start_system_audio_recording", start_args(), "start"));
  driver.send(call_line("get_samples_processed", {}, "after"));
  // Three replies (listing, start and the samples query) show that the driver survived the failed
  // spawn.
  ASSERT_TRUE(driver.wait_replies(3)) << "the driver ended: " << driver.so_far().err;
  const DriveReply* start = driver.so_far().reply("start");
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(
      start->err().starts_with("Failed to start recording: failed to spawn capture "
                               "thread: Resource temporarily unavailable"))
      << start->line.dump();
  // The failed start left the counter at zero, so no recording is running.
  EXPECT_EQ(driver.so_far().reply("after")->value(), 0);
  for (const char* name : {"meeting_mic.wav", "meeting_loopback.wav"}) {
    EXPECT_FALSE(fs::exists(home_.recordings() / name)) << name;
    // No output files and no claim lock files remain, so the name is free for the retry below.
    EXPECT_FALSE(fs::exists(recordings::claim_lock_path(home_.recordings() / name))) << name;
  }

  // The limit is lifted before the retry, so the same driver can now spawn its threads.
  ASSERT_TRUE(limit_address_space(driver.pid(), RLIM_INFINITY));
  driver.send(call_line("start_system_audio_recording", start_args(), "again"));
  ASSERT_TRUE(driver.wait_replies(4)) << driver.so_far().err;
  EXPECT_TRUE(driver.so_far().reply("again")->ok()) << driver.so_far().reply("again")->line.dump();
  std::this_thread::sleep_for(500ms);
  driver.send(call_line("stop_and_upload_system_audio_recording",
                        {{"storageApiBaseUrl", backend_.service_url()}}, "stop"));
  ASSERT_TRUE(driver.wait_replies(5)) << driver.so_far().err;
  EXPECT_TRUE(driver.so_far().reply("stop")->ok()) << driver.so_far().reply("stop")->line.dump();
  // The driver ends on its own with exit code 0 after the successful start and stop.
  auto result = driver.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GE(ffprobe_duration(home_.recordings() / "meeting_loopback.wav"), 0.0);
}

}  // namespace
}  // namespace qxr::testing
