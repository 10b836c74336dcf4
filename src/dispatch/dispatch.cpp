/*
 * Routes each IPC call by name through a fixed command table that marks it to run inline on the
 * caller's thread or as a spawned task. Handlers are stored at their table positions. Every answer
 * goes through Reply, whose state lets only the first answer through and sends an error if it is
 * destroyed unanswered and unreleased. run_guarded turns handler exceptions into error results.
 */
#include "dispatch/dispatch.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/runtime.h"

namespace qxr {
namespace {

// The declared size must match the entry count, and each entry's position is its index into the
// dispatcher's entries.
constexpr std::array<CommandInfo, 46> kCommands{{
    {"probe_report", Runs::Inline},
    {"is_msix_packaged", Runs::Inline},
    {"get_auth_headers", Runs::Task},
    {"refresh_auth_and_get_headers", Runs::Task},
    {"update_auth_tokens", Runs::Task},
    {"clear_auth_tokens", Runs::Task},
    {"get_access_token_expiry", Runs::Task},
    {"retry_pending_uploads", Runs::Task},
    {"start_recording_sink", Runs::Inline},
    {"append_recording_sink", Runs::Inline},
    {"finalize_recording_sink", Runs::Task},
    {"abort_recording_sink", Runs::Task},
    {"reconcile_recordings", Runs::Task},
    {"init_video_recording_save", Runs::Task},
    {"append_video_chunks", Runs::Task},
    {"finalize_video_recording_save", Runs::Task},
    {"combine_audio_video", Runs::Task},
    {"combine_audio_video_and_upload", Runs::Task},
    {"combine_dual_audio_video_and_upload", Runs::Task},
    {"concat_recording_segments", Runs::Task},
    {"download_media_with_dialog", Runs::Task},
    {"notify_summary_complete", Runs::Inline},
    {"start_system_audio_recording", Runs::Task},
    {"stop_and_upload_system_audio_recording", Runs::Task},
    {"pause_system_audio_recording", Runs::Task},
    {"resume_system_audio_recording", Runs::Task},
    {"get_audio_devices", Runs::Task},
    {"find_system_audio_device", Runs::Task},
    {"set_preferred_audio_device", Runs::Task},
    {"clear_audio_device_cache", Runs::Task},
    {"force_cleanup_audio_streams", Runs::Task},
    {"get_audio_level", Runs::Task},
    {"get_max_audio_level", Runs::Task},
    {"get_samples_processed", Runs::Task},
    {"reset_recording_counters", Runs::Task},
    {"generate_recording_filename", Runs::Task},
    {"get_default_recording_path", Runs::Task},
    {"get_default_recordings_directory", Runs::Task},
    {"prepare_recording_path", Runs::Task},
    {"start_live_captioning", Runs::Task},
    {"stop_live_captioning", Runs::Task},
    {"toggle_captions", Runs::Task},
    {"start_caption_tap", Runs::Inline},
    {"stop_caption_tap", Runs::Inline},
    {"start_meeting_detector", Runs::Inline},
    {"stop_meeting_detector", Runs::Inline},
}};

// Linear scan in which the first matching name wins; nullopt means the name is not in the table.
std::optional<std::size_t> index_of(std::string_view name) {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (kCommands[i].name == name) return i;
  return std::nullopt;
}

}  // namespace

const std::array<CommandInfo, 46>& command_table() {
  return kCommands;
}

// ---------------------------------------------------------------------------

Reply::State::~State() {
  // If neither answer nor release set done first, the caller still gets an error instead of no
  // reply at all.
  if (!done.exchange(true) && sink) sink(Err("command ended without an answer"));
}

void Reply::answer(Result<Json> result) const {
  // The exchange lets only the first answer through, even across threads; a null state or any
  // later call is dropped silently.
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(std::move(result));
}

void Reply::release() const {
  // Marks the reply done without sending anything, so the state's destructor stays silent too.
  if (state_) state_->done.store(true);
}

// ---------------------------------------------------------------------------

Result<const Json*> Args::find(std::string_view key) const {
  // A bytes payload has no keys, so any lookup is an error naming the command and the key.
  if (call_.body.is_bytes())
    return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                 "bytes payload",
                                 call_.name, key));
  const Json& body = call_.body.json();
  // A body that is not an object is treated like a missing key, giving a null pointer rather than
  // an error, so callers decide whether absence is fatal.
  if (!body.is_object()) return static_cast<const Json*>(nullptr);
  auto it = body.find(key);
  if (it == body.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Error Args::fail(std::string_view key, const std::string& reason) const {
  return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason));
}

// ---------------------------------------------------------------------------

std::string command_failure(std::string_view name, const std::exception_ptr& error) {
  std::string what = "an unknown exception";
  // Rethrowing is the only way to inspect an exception_ptr; anything not derived from
  // std::exception keeps the generic text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return fmt::format("command {} failed: {}", name, what);
}

Result<Json> run_guarded(std::string_view name, const std::function<Result<Json>()>& body) {
  try {
    return body();
  } catch (...) {
    return Err(command_failure(name, std::current_exception()));
  }
}

// ---------------------------------------------------------------------------

void Dispatcher::handle(std::string_view name, Handler handler) {
  // A name outside the table means a command has no table entry, so registration aborts the
  // process instead of returning.
  auto i = index_of(name);
  if (!i) {
    std::fprintf(stderr, "no command named %.*s in the command table\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  entries_[*i] = Entry{kCommands[*i].runs, std::move(handler)};
}

bool Dispatcher::dispatch(Call call) const {
  auto i = index_of(call.name);
  // Unknown or unregistered names release the reply, so no error answer is sent for them, and
  // false tells the caller nothing handled the call.
  if (!i || !entries_[*i].handler) {
    call.reply.release();
    return false;
  }
  const Entry& entry = entries_[*i];
  if (entry.runs == Runs::Inline) {
    call.reply.answer(run_guarded(call.name, [&] { return entry.handler(call); }));
    return true;
  }
  // call is moved into the task below, so its reply and name are copied first to report a failed
  // spawn.
  Reply reply = call.reply;
  std::string name = call.name;
  // The handler is captured by value, so the task does not refer back into entries_.
  Status taken = rt::try_spawn([handler = entry.handler, call = std::move(call)]() mutable {
    call.reply.answer(run_guarded(call.name, [&] { return handler(call); }));
  });
  if (!taken)
    reply.err(fmt::format("command {} could not be started: {}", name, taken.error().message()));
  // Returns true even when the spawn failed, because that failure was already reported through the
  // reply.
  return true;
}

}  // namespace qxr
