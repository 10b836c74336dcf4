#include "video/recovery.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <atomic>

#include <thread>

#include "core/process.h"
#include "fixtures/fake_backend.h"
#include "fixtures/small_disk.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "services/upload_journal.h"
#include "video/ffmpeg.h"
#include "video/manifest.h"
#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_cmd;
using testing::cmd;
using testing::Driver;
using testing::PrivateHome;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

RecordingEntry entry_for(const fs::path& raw, const std::string& mime, std::string group = "",
                         std::uint32_t index = 0) {
  RecordingEntry e;
  e.raw_path = raw.string();
  e.mime = mime;
  e.state = RecordingState::Captured;
  e.storage_api_base_url = "https://localhost:1";
  e.started_at = "2026-01-02T10:00:00+00:00";
  e.updated_at = e.started_at;
  e.group_id = std::move(group);
  e.segment_index = index;
  return e;
}

// Two MP4 segments of group "g", `stem`-0.mp4 and `stem`-1.mp4 in `folder`,
// each made as `spec` and listed in the manifest as captured.
std::vector<fs::path> listed_segment_pair(const fs::path& folder, const std::string& stem,
                                          const testing::SegmentSpec& spec) {
  std::vector<fs::path> segments;
  for (std::uint32_t i = 0; i < 2; ++i) {
    segments.push_back(folder / (stem + "-" + std::to_string(i) + ".mp4"));
    testing::make_segment(segments.back(), spec);
    manifest_upsert(entry_for(segments.back(), "video/mp4", "g", i));
  }
  return segments;
}

std::vector<std::string> console_with(Driver& d, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : d.console())
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

double video_seconds(const fs::path& file) {
  return probe_stream_duration(kFfmpeg, file, "0:v:0").value_or(0);
}

std::vector<services::PendingUpload> journal() {
  std::lock_guard lock(services::journal_lock());
  return services::load_journal();
}

TEST(ExitStatusText, DecimalOrHexadecimalWithTheHighBit) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
}

TEST(ReconcileDrive, AnEmptyManifestAnswersAnEmptyListAndPrintsNothing) {
  PrivateHome home;
  Driver d(home.env());
  EXPECT_EQ(json::compact(d.call(cmd("reconcile_recordings"))), R"({"ok":[]})");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(console_with(d, "[reconcile]").empty());
}

// The recorder is killed mid-stream; a fresh start salvages the capture
// into a playable MP4 holding at least what had been flushed, journals it
// and uploads it to the back end.
TEST(ReconcileDrive, ACaptureKilledMidStreamIsSalvagedJournaledAndUploaded) {
  PrivateHome home;
  testing::FakeBackend backend;
  const fs::path source = home.root() / "media" / "long.webm";
  testing::make_segment(source, {320, 240, 12, 12});
  const std::string bytes = testing::read_file(source);
  const fs::path chunk_dir = home.root() / "chunks";
  std::vector<fs::path> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += 8000) {
    chunks.push_back(chunk_dir / std::to_string(chunks.size()));
    testing::write_file(chunks.back(), bytes.substr(at, 8000));
  }
  Driver recorder(home.env());
  ASSERT_TRUE(
      recorder
          .call(cmd("start_recording_sink", {{"filename", "crash-cap"},
                                             {"mime", "video/webm;codecs=vp9,opus"},
                                             {"storageApiBaseUrl", backend.service_url()}}))["ok"]
          .is_object());
  // At least 3.6 s of streaming, and on until one periodic flush has landed
  // in the manifest.
  auto flushed_so_far = [&]() -> std::uint64_t {
    auto entries = parse_manifest(testing::read_file(home.manifest()));
    return entries && entries->size() == 1u ? (*entries)[0].bytes : 0;
  };
  auto began = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent + 1 < chunks.size() &&
         (std::chrono::steady_clock::now() - began < 3600ms || flushed_so_far() == 0)) {
    recorder.call(bytes_cmd("append_recording_sink", chunks[sent++]));
    std::this_thread::sleep_for(40ms);
  }
  recorder.kill_hard();
  auto entries = parse_manifest(testing::read_file(home.manifest()));
  ASSERT_TRUE(entries && entries->size() == 1u);
  const std::uint64_t flushed = (*entries)[0].bytes;
  ASSERT_GT(flushed, 0u);
  const fs::path prefix = home.root() / "flushed.webm";
  testing::write_file(prefix, bytes.substr(0, flushed));
  const double flushed_seconds = video_seconds(prefix);

  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  env["QXR_TEST_SERVICE_CA"] = backend.ca_file().string();
  Driver d(env);
  ASSERT_TRUE(d.call(cmd("update_auth_tokens", {{"accessToken", "acc-rec-1"},
                                                {"refreshToken", "ref-rec-1"},
                                                {"authApiBaseUrl", backend.service_url()},
                                                {"expiresAt", 4102444800LL}}))
                  .contains("ok"));
  // The upload is held back until the journal and the file have been read.
  backend.script("put", Json::array({{{"gate", "put"}}}));
  auto reply = d.call(cmd("reconcile_recordings"));
  const fs::path raw = home.recordings() / "crash-cap.webm";
  const fs::path out = home.recordings() / "recovered-crash-cap.mp4";
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  EXPECT_EQ(json::compact(reply["ok"][0]), json::compact(Json{{"raw_path", raw.string()},
                                                              {"output_path", out.string()},
                                                              {"bytes", fs::file_size(out)}}));
  EXPECT_GE(video_seconds(out), flushed_seconds - 0.2);
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  auto journaled = journal();
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].mp4_path, out.string());
  EXPECT_EQ(journaled[0].output_filename, "recovered-crash-cap.mp4");
  EXPECT_FALSE(journaled[0].summary_required);
  EXPECT_FALSE(journaled[0].storage_done);
  backend.open_gate("put");

  // The driver ends once the background upload is done too; the delivered
  // recording then leaves the journal and the disk.
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(console_with(d, "[reconcile] recovering Recording recording: " + raw.string()).size(),
            1u);
  std::vector<std::string> statuses;
  for (const auto& e : d.events())
    if (e["event"] == "storage-upload-status") statuses.push_back(json::compact(e["payload"]));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{json::compact(
                Json{{"filePath", out.string()}, {"source", "recovered"}, {"status", "DONE"}})}))
      << d.stderr_text();
  auto puts = backend.requests("put");
  ASSERT_EQ(puts.size(), 1u);
  const fs::path uploaded = puts[0]["file"].get<std::string>();
  EXPECT_EQ(fs::file_size(uploaded), reply["ok"][0]["bytes"].get<std::uint64_t>());
  EXPECT_GE(video_seconds(uploaded), flushed_seconds - 0.2);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(console_with(d, "[reconcile] recovered 1 recording(s)").size(), 1u);
}

TEST(ReconcileDrive, EachEntryIsSalvagedCleanedOrDropped) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  testing::make_segment(rec / "copy.mp4", {320, 240, 3, 3});
  testing::make_segment(rec / "encode.webm", {320, 240, 3, 3});
  testing::write_file(rec / "small.webm", std::string(kMinSalvageBytes - 1, 'x'));
  testing::write_file(rec / "junk.webm", std::string(kMinSalvageBytes, 'x'));
  testing::write_file(home.root() / "elsewhere.webm", testing::read_file(rec / "encode.webm"));
  fs::create_symlink(home.root() / "elsewhere.webm", rec / "link.webm");
  auto spaced = entry_for(rec / "encode.webm", "video/webm;codecs=vp9");
  spaced.summarize_api_base_url = "   ";
  spaced.state = RecordingState::Recording;
  for (const auto& e :
       {entry_for(rec / "copy.mp4", "video/mp4"), spaced,
        entry_for(rec / "small.webm", "video/webm"), entry_for(rec / "gone.webm", "video/webm"),
        entry_for(rec / "link.webm", "video/webm"), entry_for(rec / "junk.webm", "video/webm")})
    manifest_upsert(e);

  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver d(env);
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(reply["ok"].size(), 2u) << json::compact(reply);
  EXPECT_EQ(reply["ok"][0]["output_path"], (rec / "recovered-copy.mp4").string());
  EXPECT_EQ(reply["ok"][1]["output_path"], (rec / "recovered-encode.mp4").string());
  EXPECT_NEAR(video_seconds(rec / "recovered-copy.mp4"), 3.0, 0.2);
  EXPECT_NEAR(video_seconds(rec / "recovered-encode.mp4"), 3.0, 0.2);
  EXPECT_EQ(probe_video_size(kFfmpeg, rec / "recovered-encode.mp4"), (std::pair{320u, 240u}));

  // The junk capture fails its encode: its entry and file stay, nothing
  // half-written is left; the small one is deleted, the others dropped.
  auto left = manifest_snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].raw_path, (rec / "junk.webm").string());
  EXPECT_TRUE(fs::exists(rec / "junk.webm"));
  EXPECT_FALSE(fs::exists(rec / "recovered-junk.mp4"));
  EXPECT_FALSE(fs::exists(rec / "small.webm"));
  EXPECT_FALSE(fs::exists(rec / "copy.mp4"));
  EXPECT_TRUE(fs::is_symlink(rec / "link.webm"));
  EXPECT_TRUE(fs::exists(home.root() / "elsewhere.webm"));

  const std::string err = d.stderr_text();
  EXPECT_NE(err.find("[reconcile] salvage failed for " + (rec / "junk.webm").string() +
                     ": ffmpeg salvage failed (exit code: "),
            std::string::npos)
      << err;
  for (const std::string& line :
       {"[reconcile] raw too small to salvage (65535 bytes), cleaning: " +
            (rec / "small.webm").string(),
        "[reconcile] raw file gone, dropping manifest entry: " + (rec / "gone.webm").string(),
        "[reconcile] raw file gone, dropping manifest entry: " + (rec / "link.webm").string(),
        "[reconcile] recovering Recording recording: " + (rec / "encode.webm").string() + " (",
        std::string("[reconcile] recovered 2 recording(s)")})
    EXPECT_EQ(console_with(d, line).size(), 1u) << line;

  auto journaled = journal();
  ASSERT_EQ(journaled.size(), 2u);
  EXPECT_FALSE(journaled[1].summary_required);  // a summary URL of spaces only
  EXPECT_EQ(journaled[1].summarize_api_base_url, "   ");
}

TEST(ReconcileDrive, ASegmentGroupIsRejoinedThenSalvagedAsOne) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  for (int i = 0; i < 3; ++i)
    testing::make_segment(rec / ("meet-" + std::to_string(i) + ".mp4"), {320, 240, 3, 3});
  testing::write_file(rec / "meet-small.mp4", std::string(1000, 'x'));
  manifest_upsert(entry_for(rec / "meet-2.mp4", "video/mp4", "g", 3));
  manifest_upsert(entry_for(rec / "meet-small.mp4", "video/mp4", "g", 1));
  manifest_upsert(entry_for(rec / "meet-0.mp4", "video/mp4", "g", 0));
  manifest_upsert(entry_for(rec / "meet-1.mp4", "video/mp4", "g", 2));

  Driver d(home.env());
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  const fs::path joined = rec / "rejoined-meet-0.mp4";
  const fs::path out = rec / "recovered-rejoined-meet-0.mp4";
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  EXPECT_EQ(reply["ok"][0]["raw_path"], joined.string());
  EXPECT_EQ(reply["ok"][0]["output_path"], out.string());
  EXPECT_NEAR(video_seconds(out), 9.0, 0.3);
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(rec)) names.push_back(f.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{out.filename().string()}));
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  EXPECT_EQ(
      console_with(d, "[reconcile] rejoined 3 segments into " + joined.string() + " (").size(), 1u);
}

// Two segments recorded through the sink, the second cut by a kill: the
// fresh start rejoins them and salvages the joined file as one recording.
TEST(ReconcileDrive, SegmentsOfARecordingKilledMidStreamAreRejoined) {
  PrivateHome home;
  const fs::path source = home.root() / "media" / "segment.webm";
  testing::make_segment(source, {320, 240, 6, 6});
  const std::string bytes = testing::read_file(source);
  const fs::path chunk = home.root() / "chunk";
  Driver recorder(home.env());
  auto record = [&](const std::string& name, std::uint32_t index, std::size_t length) {
    Json start = {{"filename", name},
                  {"mime", "video/webm;codecs=vp9,opus"},
                  {"storageApiBaseUrl", "https://localhost:1"},
                  {"groupId", "meeting-9"},
                  {"segmentIndex", index}};
    ASSERT_TRUE(recorder.call(cmd("start_recording_sink", start))["ok"].is_object());
    for (std::size_t at = 0; at < length; at += 16000) {
      testing::write_file(chunk, bytes.substr(at, std::min<std::size_t>(16000, length - at)));
      ASSERT_TRUE(recorder.call(bytes_cmd("append_recording_sink", chunk))["ok"].is_number());
    }
  };
  record("part-a", 0, bytes.size());
  ASSERT_TRUE(recorder.call(cmd("finalize_recording_sink"))["ok"].is_object());
  record("part-b", 1, bytes.size() * 6 / 10);
  // The writer empties its queue: every byte sent is on disk.
  const fs::path part_b = home.recordings() / "part-b.webm";
  const auto until = std::chrono::steady_clock::now() + testing::scaled(20s);
  std::error_code size_error;
  while (fs::file_size(part_b, size_error) < bytes.size() * 6 / 10 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fs::file_size(part_b), bytes.size() * 6 / 10);
  recorder.kill_hard();
  const double cut_seconds = [&] {
    const fs::path cut = home.root() / "cut.webm";
    testing::write_file(cut, testing::read_file(home.recordings() / "part-b.webm"));
    return video_seconds(cut);
  }();
  ASSERT_GT(cut_seconds, 1.0);

  Driver d(home.env());
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  const fs::path out = home.recordings() / "recovered-rejoined-part-a.mp4";
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply) << d.stderr_text();
  EXPECT_EQ(reply["ok"][0]["raw_path"], (home.recordings() / "rejoined-part-a.mp4").string());
  EXPECT_EQ(reply["ok"][0]["output_path"], out.string());
  EXPECT_NEAR(video_seconds(out), 6.0 + cut_seconds, 0.5);
  EXPECT_FALSE(fs::exists(home.recordings() / "part-a.webm"));
  EXPECT_FALSE(fs::exists(home.recordings() / "part-b.webm"));
  EXPECT_FALSE(fs::exists(home.recordings() / "rejoined-part-a.mp4"));
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
}

TEST(ReconcileDrive, AGroupStillRecordingIsLeftAndItsEarlierSegmentsStandAlone) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  testing::make_segment(rec / "early.mp4", {320, 240, 3, 3});
  Driver d(home.env());
  ASSERT_TRUE(d.call(cmd("start_recording_sink", {{"filename", "live"},
                                                  {"mime", "video/mp4"},
                                                  {"storageApiBaseUrl", "https://localhost:1"},
                                                  {"groupId", "g"},
                                                  {"segmentIndex", 1}}))["ok"]
                  .is_object());
  manifest_upsert(entry_for(rec / "early.mp4", "video/mp4", "g", 0));
  auto reply = d.call(cmd("reconcile_recordings"));
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  EXPECT_EQ(reply["ok"][0]["output_path"], (rec / "recovered-early.mp4").string());
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(
      console_with(d, "[reconcile] segment group is still recording, leaving it alone").size(), 1u);
  auto left = manifest_snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].raw_path, (rec / "live.mp4").string());
  EXPECT_TRUE(fs::exists(rec / "live.mp4"));
}

// A second call while a pass runs answers at once with an empty list; the
// running pass makes exactly one follow-up pass, which picks up what was
// added meanwhile.
TEST(ReconcileDrive, ACallDuringAPassAsksForOneFollowUpPass) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const fs::path work = home.root() / "work";
  const fs::path started = home.root() / "ffmpeg-started";
  const fs::path go_on = home.root() / "ffmpeg-go-on";
  // FFmpeg that announces a stream copy and holds it until the test lets it
  // go on (or two minutes have passed).
  testing::write_script(work / "binaries/linux/ffmpeg",
                        "case \" $* \" in *\" +faststart \"*) : > '" + started.string() +
                            "'; i=0; while [ ! -e '" + go_on.string() +
                            "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done ;; "
                            "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  testing::make_segment(rec / "first.mp4", {320, 240, 3, 3});
  testing::make_segment(rec / "second.mp4", {320, 240, 3, 3});
  manifest_upsert(entry_for(rec / "first.mp4", "video/mp4"));

  Driver d(home.env(), work);
  Json first = cmd("reconcile_recordings");
  first["id"] = 1;
  d.send(first);
  const auto until = std::chrono::steady_clock::now() + testing::scaled(20s);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  manifest_upsert(entry_for(rec / "second.mp4", "video/mp4"));
  Json second = cmd("reconcile_recordings");
  second["id"] = 2;
  d.send(second);
  EXPECT_EQ(json::compact(d.reply()), R"({"id":2,"ok":[]})");
  testing::write_file(go_on, "");
  auto whole = d.reply();
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(whole["ok"].size(), 2u) << json::compact(whole);
  EXPECT_EQ(whole["ok"][0]["output_path"], (rec / "recovered-first.mp4").string());
  EXPECT_EQ(whole["ok"][1]["output_path"], (rec / "recovered-second.mp4").string());
  EXPECT_EQ(console_with(d, "[reconcile] already running; requested a follow-up pass").size(), 1u);
  EXPECT_EQ(console_with(d, "[reconcile] follow-up pass over a fresh manifest snapshot").size(),
            1u);
  EXPECT_EQ(console_with(d, "[reconcile] recovered 2 recording(s)").size(), 1u);
}

// A stream copy that FFmpeg did not finish is kept only when it plays: cut
// off before its index by a full disk (here a file-size limit) it is
// deleted and the raw capture stays; whole but with a failing exit it is
// accepted as before.
TEST(ReconcileDrive, AnUnfinishedCopyIsKeptOnlyWhenItPlays) {
  struct Case {
    std::string label;
    std::optional<std::uint64_t> size_limit;
    bool failing_exit;
    bool salvaged;
  };
  const Case cases[] = {
      {"cut off by a file-size limit", 150000, false, false},
      {"whole, but FFmpeg exits 1", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const fs::path raw = rec / "frag.mp4";
    const fs::path out = rec / "recovered-frag.mp4";
    fs::create_directories(rec);
    // A fragmented MP4, as a recorder writing MP4 leaves it.
    auto made =
        process::run(kFfmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15",
                               "-t", "8", "-c:v", "libx264", "-preset", "ultrafast", "-movflags",
                               "frag_keyframe+empty_moov", "-y", raw.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    ASSERT_GT(fs::file_size(raw), 2 * 150000u) << c.label;
    const std::string before = testing::read_file(raw);
    manifest_upsert(entry_for(raw, "video/mp4"));
    const fs::path work = home.root() / "work";
    testing::write_script(work / "binaries/linux/ffmpeg",
                          c.failing_exit ? "/usr/bin/ffmpeg \"$@\" || exit $?\n"
                                           "case \" $* \" in *\" +faststart \"*) exit 1 ;; esac\n"
                                         : "exec /usr/bin/ffmpeg \"$@\"\n");
    Json reply;
    std::string err;
    {
      // A write past the limit fails (EFBIG) instead of ending the writer.
      auto* saved = ::signal(SIGXFSZ, SIG_IGN);
      std::optional<testing::ScopedFileSizeLimit> limit;
      if (c.size_limit) limit.emplace(*c.size_limit);
      Driver d(home.env(), work);
      reply = d.call(cmd("reconcile_recordings"));
      EXPECT_EQ(d.finish(), 0);
      limit.reset();
      ::signal(SIGXFSZ, saved);
      err = d.stderr_text();
    }
    if (c.salvaged) {
      ASSERT_EQ(reply["ok"].size(), 1u) << c.label << json::compact(reply);
      EXPECT_FALSE(fs::exists(raw)) << c.label;
      EXPECT_NEAR(video_seconds(out), 8.0, 0.3) << c.label;
      EXPECT_NE(err.find("[reconcile] ffmpeg exited exit code: 1 but produced "), std::string::npos)
          << c.label << err;
    } else {
      EXPECT_EQ(json::compact(reply), R"({"ok":[]})") << c.label;
      EXPECT_EQ(testing::read_file(raw), before) << c.label;
      EXPECT_FALSE(fs::exists(out)) << c.label;
      ASSERT_EQ(manifest_snapshot().size(), 1u) << c.label;
      EXPECT_NE(
          err.find("[reconcile] salvage failed for " + raw.string() + ": ffmpeg salvage failed ("),
          std::string::npos)
          << c.label << err;
      EXPECT_TRUE(journal().empty()) << c.label;
    }
  }
}

// Outputs never share a name and never replace a file: two captures of one
// stem, a name taken by an existing file and one still to be uploaded, and
// a rejoined group whose name is taken, each get the next free "-N" name.
TEST(ReconcileDrive, EveryOutputTakesAFreeName) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  testing::make_segment(rec / "meeting.webm", {320, 240, 3, 3});
  testing::make_segment(rec / "meeting.mp4", {320, 240, 3, 3});
  testing::make_segment(rec / "old.mp4", {320, 240, 3, 3});
  testing::make_segment(rec / "queued.mp4", {320, 240, 3, 3});
  testing::make_segment(rec / "g-0.mp4", {320, 240, 3, 3});
  testing::make_segment(rec / "g-1.mp4", {320, 240, 3, 3});
  testing::write_file(rec / "recovered-old.mp4", "an earlier recording");
  testing::write_file(rec / "rejoined-g-0.mp4", "another earlier recording");
  services::PendingUpload queued;
  queued.mp4_path = (rec / "recovered-queued.mp4").string();
  queued.output_filename = "recovered-queued.mp4";
  queued.storage_api_base_url = "https://localhost:1";
  queued.created_at = "2026-01-02T10:00:00+00:00";
  ASSERT_TRUE(services::journal_upsert(queued));
  for (const auto& e :
       {entry_for(rec / "meeting.webm", "video/webm"), entry_for(rec / "meeting.mp4", "video/mp4"),
        entry_for(rec / "old.mp4", "video/mp4"), entry_for(rec / "queued.mp4", "video/mp4"),
        entry_for(rec / "g-0.mp4", "video/mp4", "g", 0),
        entry_for(rec / "g-1.mp4", "video/mp4", "g", 1)})
    manifest_upsert(e);

  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver d(env);
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  std::vector<std::string> outputs;
  for (const auto& r : reply["ok"]) outputs.push_back(fs::path(r["output_path"]).filename());
  EXPECT_EQ(outputs, (std::vector<std::string>{"recovered-meeting.mp4", "recovered-meeting-1.mp4",
                                               "recovered-old-1.mp4", "recovered-queued-1.mp4",
                                               "recovered-rejoined-g-0-1.mp4"}))
      << json::compact(reply);
  for (const auto& name : outputs)
    EXPECT_NEAR(video_seconds(rec / name), name.find("-g-") == std::string::npos ? 3.0 : 6.0, 0.3)
        << name;
  EXPECT_EQ(testing::read_file(rec / "recovered-old.mp4"), "an earlier recording");
  EXPECT_EQ(testing::read_file(rec / "rejoined-g-0.mp4"), "another earlier recording");
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  std::vector<std::string> journaled;
  for (const auto& p : journal()) journaled.push_back(p.output_filename);
  EXPECT_EQ(journaled.size(), 6u);
  EXPECT_EQ(std::count(journaled.begin(), journaled.end(), "recovered-meeting-1.mp4"), 1);
}

// Two processes that start together both run a pass over the same three
// captures: each capture is salvaged once, into its own name, and
// journaled once.
TEST(ReconcileDrive, TwoPassesAtOnceSalvageEachCaptureOnce) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const std::vector<std::string> names = {"cap-a", "cap-b", "cap-c"};
  for (const auto& name : names) {
    testing::make_segment(rec / (name + ".webm"), {320, 240, 4, 4});
    manifest_upsert(entry_for(rec / (name + ".webm"), "video/webm;codecs=vp9,opus"));
  }
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver first(env), second(env);
  first.send(cmd("reconcile_recordings"));
  second.send(cmd("reconcile_recordings"));
  std::vector<std::string> raws, outputs;
  for (Driver* d : {&first, &second}) {
    Json reply = d->reply();
    ASSERT_TRUE(reply["ok"].is_array()) << reply;
    for (const auto& r : reply["ok"]) {
      raws.push_back(r["raw_path"]);
      outputs.push_back(fs::path(r["output_path"].get<std::string>()).filename());
    }
  }
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  std::sort(raws.begin(), raws.end());
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(raws,
            (std::vector<std::string>{(rec / "cap-a.webm").string(), (rec / "cap-b.webm").string(),
                                      (rec / "cap-c.webm").string()}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"recovered-cap-a.mp4", "recovered-cap-b.mp4",
                                               "recovered-cap-c.mp4"}));
  for (const auto& name : outputs) {
    auto decoded =
        process::run(kFfmpeg, {"-v", "error", "-i", (rec / name).string(), "-f", "null", "-"},
                     {process::Stdio::Null, process::Stdio::Pipe});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->err, "") << name << " decodes cleanly";
    EXPECT_NEAR(video_seconds(rec / name), 4.0, 0.3) << name;
  }
  EXPECT_EQ(journal().size(), 3u);
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
}

// A pass killed in the middle of a rejoin left its segment list (written
// first, naming every part), its part files and the unfinished output: the
// next pass removes them and joins the group again under its first name.
TEST(ReconcileDrive, TheLeftoversOfAnInterruptedRejoinAreRemoved) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  listed_segment_pair(rec, "g", {320, 240, 3, 3});
  testing::write_file(rec / "rejoined-g-0.mp4", "half a join");
  testing::write_file(
      rec / "rejoined-g-0.segments.txt",
      "file 'rejoined-g-0.part0.mp4'\nfile '" + (rec / "rejoined-g-0.part1.mp4").string() + "'\n");
  testing::write_file(rec / "rejoined-g-0.part0.mp4", "a part");
  testing::write_file(rec / "rejoined-g-0.part1.mp4", "a part");
  // Not a join's temporary file: kept.
  testing::write_file(rec / "rejoined-notes.partial.mp4", "kept");
  Driver d(home.env());
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  EXPECT_EQ(reply["ok"][0]["output_path"], (rec / "recovered-rejoined-g-0.mp4").string());
  EXPECT_NEAR(video_seconds(rec / "recovered-rejoined-g-0.mp4"), 6.0, 0.3);
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(rec)) names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"recovered-rejoined-g-0.mp4", "rejoined-notes.partial.mp4"}));
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  EXPECT_EQ(journal().size(), 1u);
}

// Files the journal or the manifest names are never a clean-up's, whatever
// their names: a recording the page named like a rejoin's part file stays
// through a pass (journaled: on disk; listed: salvaged), and so does a part
// file that no leftover segment list names.
TEST(ReconcileDrive, FilesNamedLikeARejoinsPartsAreKept) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const fs::path journaled = rec / "rejoined-team.part1.mp4";
  const fs::path listed = rec / "rejoined-team.part2.mp4";
  const fs::path unlisted = rec / "rejoined-team.part3.mp4";
  for (const auto& f : {journaled, listed, unlisted}) testing::make_segment(f, {320, 240, 3, 3});
  services::PendingUpload pending;
  pending.mp4_path = journaled.string();
  pending.output_filename = journaled.filename().string();
  pending.storage_api_base_url = "https://localhost:1";
  pending.created_at = "2026-01-02T10:00:00+00:00";
  ASSERT_TRUE(services::journal_upsert(pending));
  manifest_upsert(entry_for(listed, "video/mp4"));
  const std::string bytes = testing::read_file(journaled);

  Driver d(home.env());
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply) << d.stderr_text();
  EXPECT_EQ(reply["ok"][0]["raw_path"], listed.string());
  EXPECT_NEAR(video_seconds(reply["ok"][0]["output_path"].get<std::string>()), 3.0, 0.3);
  EXPECT_TRUE(testing::read_file(journaled) == bytes) << "the journaled file stays";
  EXPECT_TRUE(fs::exists(unlisted)) << "no leftover list names it";
  auto entries = journal();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mp4_path, journaled.string());
}

// Every version of the manifest that a rejoin writes lists the meeting once:
// never the joined recording beside one of its segments (a crash there
// would recover it twice), never neither.
TEST(ReconcileDrive, EveryManifestARejoinWritesListsTheMeetingOnce) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  listed_segment_pair(rec, "g", {320, 240, 2, 2});
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, home.manifest().parent_path().c_str(), IN_MOVED_TO), 0);
  std::atomic<bool> done{false};
  std::vector<std::vector<std::string>> versions;  // the raw paths of each version seen
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    while (!done) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || home.manifest().filename() != event->name) continue;
        auto entries = parse_manifest(testing::read_file(home.manifest()));
        if (!entries) continue;
        std::vector<std::string> raws;
        for (const auto& e : *entries) raws.push_back(fs::path(e.raw_path).filename());
        versions.push_back(raws);
      }
    }
  });
  Driver d(home.env());
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  done = true;
  watcher.join();
  ::close(watch);
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  bool joined_seen = false;
  for (const auto& raws : versions) {
    const bool joined = std::count(raws.begin(), raws.end(), "rejoined-g-0.mp4") > 0;
    const auto segments = std::count_if(raws.begin(), raws.end(),
                                        [](const std::string& r) { return r.starts_with("g-"); });
    joined_seen = joined_seen || joined;
    EXPECT_FALSE(joined && segments > 0) << ::testing::PrintToString(raws);
    EXPECT_TRUE(joined || segments == 2 || raws.empty()) << ::testing::PrintToString(raws);
  }
  EXPECT_TRUE(joined_seen) << "the version with the joined recording was seen";
}

// Entries that name files outside the recordings folders (directly, or
// through ".." components) are dropped; their files are not read, joined or
// deleted.
TEST(ReconcileDrive, FilesOutsideTheRecordingsFoldersAreLeftAlone) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const fs::path out = home.root() / "elsewhere";
  testing::make_segment(out / "o-0.mp4", {320, 240, 3, 3});
  testing::make_segment(out / "o-1.mp4", {320, 240, 3, 3});
  testing::make_segment(home.home() / "dots.mp4", {320, 240, 3, 3});
  testing::write_file(out / "small.webm", "a small file of the user's");
  fs::create_directories(rec);
  const std::string dots = rec.string() + "/../../../dots.mp4";
  for (const auto& e :
       {entry_for(out / "small.webm", "video/webm"),
        entry_for(out / "o-0.mp4", "video/mp4", "o", 0),
        entry_for(out / "o-1.mp4", "video/mp4", "o", 1), entry_for(dots, "video/mp4")})
    manifest_upsert(e);
  std::map<fs::path, std::string> before;
  for (const auto& f :
       {out / "small.webm", out / "o-0.mp4", out / "o-1.mp4", home.home() / "dots.mp4"})
    before[f] = testing::read_file(f);

  Driver d(home.env());
  EXPECT_EQ(json::compact(d.call(cmd("reconcile_recordings"))), R"({"ok":[]})");
  EXPECT_EQ(d.finish(), 0);
  for (const auto& [file, bytes] : before) EXPECT_EQ(testing::read_file(file), bytes) << file;
  EXPECT_TRUE(fs::is_empty(rec));
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  const std::string err = d.stderr_text();
  for (const std::string& raw : {(out / "small.webm").string(), (out / "o-0.mp4").string(),
                                 (out / "o-1.mp4").string(), dots})
    EXPECT_NE(err.find("[reconcile] raw file outside the recordings folders, dropping manifest "
                       "entry: " +
                       raw + "\n"),
              std::string::npos)
        << raw << err;
}

// Two listed segments of group "g" whose manifest lies on a small disk
// that is full (where a tmpfs can be mounted).
struct SegmentsOnAFullManifestDisk {
  SegmentsOnAFullManifestDisk() {
    if (!disk.mounted()) return;
    segments = listed_segment_pair(home.recordings(), "full", {320, 240, 3, 3});
    listed = testing::read_file(home.manifest());
    disk.fill(0);
  }
  PrivateHome home;
  testing::SmallDisk disk{home.manifest().parent_path(), 256u << 10};
  std::vector<fs::path> segments;
  std::string listed;  // the manifest as the segments left it
};

// A second process (another instance, another session) runs the recovery
// while the first records: the capture in progress is left to its sink and
// is whole when it is finalized.
// The manifest's disk is full when the rejoin would list the joined file in
// place of its segments: the segments stay listed and on disk, nothing
// unlisted is left, and once there is room a later pass joins them.
TEST(ReconcileDrive, ARejoinTheManifestCannotTakeKeepsTheSegments) {
  SegmentsOnAFullManifestDisk full;
  if (!full.disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const PrivateHome& home = full.home;
  const fs::path rec = home.recordings();
  const std::vector<fs::path>& segments = full.segments;
  const std::string& listed = full.listed;
  {
    Driver d(home.env());
    d.call(cmd("reconcile_recordings"));
    EXPECT_EQ(d.finish(), 0);
    for (const auto& s : segments) EXPECT_TRUE(fs::exists(s)) << s;
    EXPECT_FALSE(fs::exists(rec / "rejoined-full-0.mp4")) << "listed nowhere, it is removed";
    EXPECT_EQ(testing::read_file(home.manifest()), listed);
    EXPECT_NE(
        d.stderr_text().find("[reconcile] the manifest could not take the rejoined recording"),
        std::string::npos);
  }
  full.disk.empty();
  Driver d(home.env());
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  EXPECT_NEAR(video_seconds(reply["ok"][0]["output_path"].get<std::string>()), 6.0, 0.3);
  for (const auto& s : segments) EXPECT_FALSE(fs::exists(s)) << s;
}

// The manifest's disk is full when a page join would list the joined file
// in place of its segments: the join is answered with an error, the joined
// file goes and the segments stay listed and on disk.
TEST(ReconcileDrive, APageJoinTheManifestCannotTakeKeepsTheSegments) {
  SegmentsOnAFullManifestDisk full;
  if (!full.disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path rec = full.home.recordings();
  const std::vector<fs::path>& segments = full.segments;
  Driver d(full.home.env());
  auto reply = d.call(cmd("concat_recording_segments",
                          {{"segmentPaths", {segments[0].string(), segments[1].string()}},
                           {"outputFilename", "page-full"}}));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(reply["err"],
            "Segment join could not be entered in the recording manifest; the segments are kept: " +
                (rec / "page-full.mp4").string())
      << json::compact(reply);
  for (const auto& s : segments) EXPECT_TRUE(fs::exists(s)) << s;
  EXPECT_FALSE(fs::exists(rec / "page-full.mp4"));
  EXPECT_EQ(testing::read_file(full.home.manifest()), full.listed);
}

TEST(ReconcileDrive, ARecordingOfAnotherProcessIsNeverSalvaged) {
  PrivateHome home;
  const fs::path source = home.root() / "media" / "live.webm";
  testing::make_segment(source, {320, 240, 4, 4});
  const std::string bytes = testing::read_file(source);
  ASSERT_GT(bytes.size(), 2 * kMinSalvageBytes);
  const std::size_t half = bytes.size() / 2;
  testing::write_file(home.root() / "first", bytes.substr(0, half));
  testing::write_file(home.root() / "second", bytes.substr(half));
  const fs::path raw = home.recordings() / "live.webm";

  Driver recorder(home.env());
  ASSERT_TRUE(recorder
                  .call(cmd("start_recording_sink", {{"filename", "live"},
                                                     {"mime", "video/webm;codecs=vp9,opus"},
                                                     {"storageApiBaseUrl", "https://localhost:1"}}))
                  .contains("ok"));
  ASSERT_TRUE(
      recorder.call(bytes_cmd("append_recording_sink", home.root() / "first")).contains("ok"));
  testing::wait_for_state([&] { return fs::file_size(raw) >= half; }, 10s);
  ASSERT_EQ(fs::file_size(raw), half);

  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver other(env);
  EXPECT_EQ(json::compact(other.call(cmd("reconcile_recordings"))), R"({"ok":[]})");
  EXPECT_EQ(other.finish(), 0);
  EXPECT_FALSE(fs::exists(home.recordings() / "recovered-live.mp4"));
  ASSERT_EQ(manifest_snapshot().size(), 1u);

  ASSERT_TRUE(
      recorder.call(bytes_cmd("append_recording_sink", home.root() / "second")).contains("ok"));
  auto done = recorder.call(cmd("finalize_recording_sink"));
  EXPECT_EQ(done["ok"]["bytes"], bytes.size()) << json::compact(done);
  EXPECT_EQ(recorder.finish(), 0);
  EXPECT_TRUE(testing::read_file(raw) == bytes);
}

// A salvaged recording that the journal cannot take keeps its raw capture
// and manifest entry, starts no upload and says so; the salvage, named by
// nothing, goes, so passes with a broken journal leave no copies. A later
// pass delivers the recording under its first name.
TEST(ReconcileDrive, ASalvageTheJournalCannotTakeKeepsTheCapture) {
  PrivateHome home;
  testing::FakeBackend backend;
  const fs::path rec = home.recordings();
  const fs::path raw = rec / "unjournaled.mp4";
  testing::make_segment(raw, {320, 240, 3, 3});
  auto e = entry_for(raw, "video/mp4");
  e.storage_api_base_url = backend.service_url();
  manifest_upsert(e);
  // A folder where the journal goes: the list cannot be written over it.
  const fs::path journal_file = *services::journal_path();
  fs::create_directories(journal_file);

  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  env["QXR_TEST_SERVICE_CA"] = backend.ca_file().string();
  const fs::path first = rec / "recovered-unjournaled.mp4";
  for (int pass = 0; pass < 3; ++pass) {
    Driver d(env);
    auto reply = d.call(cmd("reconcile_recordings"));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(json::compact(reply), R"({"ok":[]})") << pass;
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(rec)) names.push_back(f.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"unjournaled.mp4"}) << pass << ": no salvage left";
    auto left = manifest_snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].raw_path, raw.string());
    std::vector<Json> statuses;
    for (const auto& ev : d.events())
      if (ev["event"] == "storage-upload-status") statuses.push_back(ev["payload"]);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"], "FAILED");
    EXPECT_EQ(statuses[0]["source"], "recovered");
    EXPECT_EQ(statuses[0]["filePath"], first.string());
    EXPECT_EQ(statuses[0]["error"],
              "Upload not started: the upload journal could not be written (rename failed: Is a "
              "directory (os error 21)); the recording's source files are kept");
    int logged = 0;
    for (const auto& line : d.console())
      logged +=
          line.find("ERROR") != std::string::npos &&
          line.find("recording could not be entered in the upload journal") != std::string::npos;
    EXPECT_EQ(logged, 1) << "one error-level log line";
    EXPECT_TRUE(backend.requests("upload-link").empty()) << "no upload started";
  }

  fs::remove(journal_file);
  Driver again(env);
  auto reply = again.call(cmd("reconcile_recordings"));
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply);
  EXPECT_EQ(reply["ok"][0]["output_path"], first.string());
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_TRUE(manifest_snapshot().empty());
  auto journaled = journal();
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].mp4_path, first.string());
}

// A page join killed once it has begun to remove its segments: the manifest
// already lists the joined file in their place, so the next pass delivers
// the meeting once, from the joined file.
TEST(ReconcileDrive, APageJoinCutOffAfterItsJoinIsDeliveredOnce) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const std::vector<fs::path> segments = listed_segment_pair(rec, "page", {320, 240, 3, 3});
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, rec.c_str(), IN_DELETE), 0);
  auto first_segment_deleted = [&] {
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len > 0 && segments[0].filename() == event->name) return true;
    }
    return false;
  };
  {
    Driver d(home.env());
    d.send(cmd("concat_recording_segments",
               {{"segmentPaths", {segments[0].string(), segments[1].string()}},
                {"outputFilename", "page-joined"}}));
    const bool cut = testing::wait_for_state(first_segment_deleted, 120s, 1ms);
    d.kill_hard();
    ::close(watch);
    ASSERT_TRUE(cut) << "the join never removed its first segment";
  }
  const fs::path joined = rec / "page-joined.mp4";
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver d(env);
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(reply["ok"].size(), 1u) << json::compact(reply) << d.stderr_text();
  EXPECT_EQ(reply["ok"][0]["raw_path"], joined.string());
  const fs::path delivered = reply["ok"][0]["output_path"].get<std::string>();
  EXPECT_NEAR(video_seconds(delivered), 6.0, 0.3);
  auto journaled = journal();
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].mp4_path, delivered.string());
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
}

// The recordings folder fills while FFmpeg writes: FFmpeg still exits 0,
// leaving an MP4 without its index. No writer takes that for its output: the
// combine, the combine and upload and the salvage answer an error, remove the
// torn file and keep every input, its manifest entry and the journal as they
// were.
TEST(WritersOnAFullDisk, ATornOutputKeepsEveryInput) {
  struct Case {
    std::string writer;  // a command, or "salvage" for a recovery pass
    std::string error;   // the start of the answer, or of the line the pass prints
  };
  const Case cases[] = {
      {"combine_audio_video", "Combined file does not play: "},
      {"combine_audio_video_and_upload", "Combined file does not play: "},
      {"salvage", "[reconcile] salvage failed for "},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    testing::SmallDisk disk(rec, 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const bool salvage = c.writer == "salvage";
    const fs::path input = rec / (salvage ? "torn.mp4" : "torn.webm");
    testing::make_segment(input, {320, 240, 6, 6});
    ASSERT_GE(fs::file_size(input), kMinSalvageBytes);
    const std::string bytes = testing::read_file(input);
    auto listed = entry_for(input, salvage ? "video/mp4" : "video/webm");
    manifest_upsert(listed);
    const std::string manifest = testing::read_file(home.manifest());
    // The whole output, written elsewhere: the disk keeps 85% of its size
    // free, so FFmpeg runs out of room near its end.
    const fs::path whole = home.root() / "whole.mp4";
    const std::vector<std::string> args =
        salvage ? std::vector<std::string>{"-i",        input.string(), "-c", "copy",
                                           "-movflags", "+faststart",   "-y", whole.string()}
                : build_encode_args(input.string(), input.string(), whole.string(),
                                    H264Encoder::Libx264);
    auto made = process::run(kFfmpeg, args, {process::Stdio::Null, process::Stdio::Null});
    ASSERT_TRUE(made && made->exit_code == 0) << c.writer;
    disk.fill(fs::file_size(whole) * 85 / 100);

    auto env = home.env();
    env["QXR_VIDEO_ENCODER"] = "x264";
    Driver d(env);
    const fs::path output = rec / (salvage ? "recovered-torn.mp4" : "torn-out.mp4");
    if (salvage) {
      EXPECT_EQ(json::compact(d.call(cmd("reconcile_recordings"))), R"({"ok":[]})");
    } else {
      Json call_args = {{"videoPath", input.string()},
                        {"audioPath", input.string()},
                        {"outputFilename", "torn-out.mp4"},
                        {"durationSeconds", 6.0},
                        {"copyCodecs", false},
                        {"storageApiBaseUrl", "https://localhost:1"}};
      auto reply = d.call(cmd(c.writer, call_args));
      EXPECT_TRUE(reply.contains("err") && reply["err"].get<std::string>().starts_with(c.error))
          << c.writer << json::compact(reply);
    }
    EXPECT_EQ(d.finish(), 0);
    if (salvage) {
      EXPECT_NE(d.stderr_text().find(c.error + input.string() +
                                     ": ffmpeg salvage failed (exit code: 0): the salvaged file "
                                     "does not play: "),
                std::string::npos)
          << d.stderr_text();
    }
    EXPECT_TRUE(testing::read_file(input) == bytes) << c.writer << ": the input stays whole";
    EXPECT_FALSE(fs::exists(output)) << c.writer << ": the torn file goes";
    EXPECT_EQ(testing::read_file(home.manifest()), manifest) << c.writer;
    EXPECT_TRUE(journal().empty()) << c.writer << ": nothing is journaled";
  }
}

// Captures whose names are near or at the longest a file name may have are
// recorded under their claim and salvaged: a salvage name that would pass
// the limit is cut short and marked, and no lock file name passes it.
TEST(ReconcileDrive, CapturesOfTheLongestNamesAreClaimedAndSalvaged) {
  for (std::size_t length : {243u, 255u}) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const fs::path segment = home.root() / "segment.mp4";
    testing::make_segment(segment, {320, 240, 3, 3});
    const std::string stem(length - 4, 'c');
    const fs::path raw = rec / (stem + ".mp4");
    ASSERT_EQ(raw.filename().string().size(), length);
    {
      Driver recorder(home.env());
      auto started = recorder.call(
          cmd("start_recording_sink", {{"filename", stem},
                                       {"mime", "video/mp4"},
                                       {"storageApiBaseUrl", "https://localhost:1"}}));
      ASSERT_EQ(started["ok"]["path"], raw.string()) << length << json::compact(started);
      ASSERT_TRUE(recorder.call(bytes_cmd("append_recording_sink", segment)).contains("ok"));
      ASSERT_TRUE(recorder.call(cmd("finalize_recording_sink")).contains("ok")) << length;
      EXPECT_EQ(recorder.finish(), 0);
    }
    Driver d(home.env());
    auto reply = d.call(cmd("reconcile_recordings"));
    EXPECT_EQ(d.finish(), 0);
    ASSERT_EQ(reply["ok"].size(), 1u) << length << json::compact(reply) << d.stderr_text();
    const fs::path output = reply["ok"][0]["output_path"].get<std::string>();
    EXPECT_EQ(output.parent_path(), rec);
    const std::string name = output.filename().string();
    if (length == 243) {
      EXPECT_EQ(name, "recovered-" + stem + ".mp4");
    } else {
      EXPECT_LE(name.size(), 255u);
      EXPECT_TRUE(name.starts_with("recovered-cccc")) << name;
      EXPECT_TRUE(name.ends_with(".mp4")) << name;
    }
    EXPECT_NEAR(video_seconds(output), 3.0, 0.2) << length;
    EXPECT_FALSE(fs::exists(raw)) << length;
    EXPECT_TRUE(manifest_snapshot().empty()) << length;
    auto journaled = journal();
    ASSERT_EQ(journaled.size(), 1u) << length;
    EXPECT_EQ(journaled[0].mp4_path, output.string());
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(rec)) names.push_back(f.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name}) << length << ": no lock file is left";
  }
}

// Captures whose picture and sound differ in length, as the page's recorder
// leaves them (a screen share that ended before the meeting, sound that
// stopped early, a VP8 picture that started late), and a shared window of
// an odd size, which no H.264 encoder takes as it is: each is salvaged
// whole, at the first pass, and its raw capture goes.
TEST(ReconcileDrive, CapturesWhosePictureAndSoundDifferAreSalvaged) {
  using testing::CaptureSpec;
  struct Case {
    std::string stem;
    CaptureSpec capture;
    double video, audio;  // the salvage's
  };
  const Case cases[] = {
      {"share", {8, 20}, 8, 20},
      {"mute", {20, 8}, 20, 8},
      {"late", {8, 20, true, 1.5}, 9.5, 20},
      {"window", {4, 4, false, 0, 0, 0, 2, "161x121"}, 4, 4},
  };
  PrivateHome home;
  const fs::path rec = home.recordings();
  for (const auto& c : cases) {
    testing::make_capture(rec / (c.stem + ".webm"), c.capture);
    ASSERT_GE(fs::file_size(rec / (c.stem + ".webm")), kMinSalvageBytes) << c.stem;
    manifest_upsert(entry_for(rec / (c.stem + ".webm"), "video/webm;codecs=vp9,opus"));
  }
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver d(env);
  auto reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(reply["ok"].size(), std::size(cases)) << json::compact(reply) << d.stderr_text();
  for (const auto& c : cases) {
    const fs::path out = rec / ("recovered-" + c.stem + ".mp4");
    EXPECT_NEAR(video_seconds(out), c.video, 0.3) << c.stem;
    EXPECT_NEAR(probe_stream_duration(kFfmpeg, out, "0:a:0").value_or(0), c.audio, 0.3) << c.stem;
    EXPECT_FALSE(fs::exists(rec / (c.stem + ".webm"))) << c.stem;
  }
  EXPECT_TRUE(manifest_snapshot().empty());
  EXPECT_EQ(journal().size(), std::size(cases));
}

}  // namespace
}  // namespace qxr::video
