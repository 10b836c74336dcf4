// Joining the segment files of one meeting into one MP4: every segment is
// measured, rewritten into a part file of one common picture size and audio
// layout, and the parts are concatenated by stream copy. A join that loses
// or invents a noticeable amount of video is refused and the segments stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"
#include "recordings/claim.h"
#include "video/manifest.h"
#include "video/writer_record.h"

namespace qxr::video {

// What is measured of one segment.
struct SegmentProbe {
  double video_seconds = 0;  // 0 when the duration probe gives none
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool has_audio = false;
  std::string video_codec;   // as FFmpeg names it ("h264", "vp9"); "" when unknown
  std::string audio_format;  // codec, rate and layout; "" when unknown
  std::string video_timing;  // frame rate and time base as FFmpeg names them
};

// The result of concat_recording_segments: {"path", "audioOnlySeconds"}.
struct ConcatSegmentsResult {
  std::string path;
  double audio_only_seconds = 0;
};
Json concat_result_to_json(const ConcatSegmentsResult& result);

// Without `app` nothing is emitted; with it every probe sends the join ping.
SegmentProbe probe_segment(const std::filesystem::path& ffmpeg,
                           const std::filesystem::path& segment, const AppHandle* app);
// Sound running past the picture in every segment but the last.
double measure_audio_only_seconds(const std::filesystem::path& ffmpeg,
                                  const std::vector<std::filesystem::path>& paths,
                                  const AppHandle* app);

// One line of FFmpeg's concat list: file '<path>' with ' written '\''.
std::string concat_list_line(const std::filesystem::path& path);
std::string build_concat_list(const std::vector<std::filesystem::path>& parts);

// The part paths a segment list names, in order (a relative name from the
// list's folder); none when the file is not a regular file or not a list
// build_concat_list writes.
std::vector<std::filesystem::path> read_concat_list(const std::filesystem::path& list);

// X.mp4 -> X.part<index>.mp4 and X.segments.txt, beside the output; X cut
// short and marked with a hash where the name would pass the limit
// (recordings/file_names.h).
std::filesystem::path join_part_path(const std::filesystem::path& output, std::size_t index);
std::filesystem::path join_list_path(const std::filesystem::path& output);

// How one segment becomes its part file.
struct JoinPartPlan {
  bool reencode = false;            // its picture is re-encoded to H.264 of the reference size
  bool silence = false;             // it has no sound while another segment has
  bool all_reference_size = false;  // every segment already has the reference size
  std::pair<std::uint32_t, std::uint32_t> reference{0, 0};
  bool reencode_audio = false;  // its sound is not in the common audio format
  bool retime = false;          // the parts' timings differ: one track time scale for all
};
// How each segment becomes its part file: every part gets one picture size,
// one video codec, one audio format and one time base, since the
// concatenation copies the packets under the first part's headers. The
// picture is re-encoded (to H.264) where its size differs or its codec is
// one MP4 cannot hold or, once anything is re-encoded or the codecs differ,
// where it is not H.264; the sound is re-encoded (to AAC, 48 kHz stereo, as
// the generated silence) where it differs from that once silence is added,
// the segments' formats differ or one of them is a codec MP4 cannot hold.
// Every part gets the track time scale 30000 (a multiple of the usual frame
// rates and of WebM's millisecond) when the sizes differ, a picture is
// re-encoded or the segments' frame rates or time bases differ.
std::vector<JoinPartPlan> plan_join_parts(const std::vector<SegmentProbe>& probes);

// The FFmpeg arguments that write one part file.
std::vector<std::string> join_part_args(const std::filesystem::path& segment,
                                        const std::filesystem::path& part,
                                        const JoinPartPlan& plan);

// FFmpeg with `args` and nothing added, output to the null device and the
// error output collected. Fails with "Failed to execute FFmpeg: {}" when it
// cannot start, and with its trimmed error output when it exits non-zero.
Status run_ffmpeg_plain(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args);

// Refuses an output whose own path, part files or segment list name one of
// the segments, and an output that is a symbolic link.
Status check_join_paths(const std::vector<std::filesystem::path>& segments,
                        const std::filesystem::path& output);

// The proof of a concatenation of `parts` into `output`, from the packets of
// the parts and of the joined file and a decode of the joined file's end and
// of the seconds around each seam: the joined file's video seconds (its
// picture up to where it stops decoding), or the refusal ("Segment join
// produced {:.2f}s of video from {:.2f}s of segments — refusing it" and the
// others of join_segments). `stopped_on_invalid_data`: the concatenation
// said "Invalid data found when processing input". Removes nothing.
Result<double> prove_join(const std::filesystem::path& ffmpeg,
                          const std::vector<std::filesystem::path>& parts,
                          const std::filesystem::path& output, bool stopped_on_invalid_data,
                          const AppHandle* app);

// The joined file's video seconds. The segments are canonical paths; the
// caller holds `output_claim` on `output`, and the part and segment-list
// files are claimed here for the run. A refusal removes only files of this
// join.
Result<double> join_segments(const std::filesystem::path& ffmpeg,
                             const std::vector<std::filesystem::path>& segments,
                             const std::filesystem::path& output,
                             const recordings::OutputClaim& output_claim, const AppHandle* app);

// The record of a join onto `output` of `segments` segments: the output,
// its segment list and its part files (video/writer_record.h).
Result<WriterRecord> record_join_files(const std::filesystem::path& output, std::size_t segments);

// The captured entry of a joined file: "video/mp4", its size, no group, the
// services and start time of the meeting's first segment.
RecordingEntry joined_recording_entry(const RecordingEntry& first_segment,
                                      const std::filesystem::path& output);

// Replaces, in one manifest write, the entries of the `segments` (canonical
// paths; an entry names one by its text or its file) with one captured entry
// of the joined `output`, which keeps the first listed segment's services and
// start time. Nothing to do when no segment is listed; an error when the
// manifest cannot be written, which then lists what it listed before.
Status list_joined_recording(const std::vector<std::filesystem::path>& segments,
                             const std::filesystem::path& output);

// The command concat_recording_segments.
Result<Json> concat_recording_segments(Call& call);

}  // namespace qxr::video
