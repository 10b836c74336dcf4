/*
 * Serves the three caption commands from one managed slot that holds the service lazily. Each
 * command holds the slot's lock for its whole run, so start, stop and toggle are serialised. The
 * service is built from the call's app handle the first time something starts it.
 */
#include "live/caption_commands.h"

#include "live/caption.h"

namespace qxr::live {
namespace {

Result<std::shared_ptr<SharedLiveCaptionService>> slot_of(const Call& call) {
  auto slot = call.app.state<SharedLiveCaptionService>();
  // Every command fails with this text when the application does not manage the slot.
  if (!slot) return Err("state not managed: LiveCaptionService");
  return slot;
}

// With the slot held: the service, created from `app` on first use.
LiveCaptionService& service_in(std::optional<LiveCaptionService>& slot, const AppHandle& app) {
  // This is the only place the service is created, so a stop before any start finds an empty slot.
  if (!slot) slot.emplace(app);
  return *slot;
}

// languageCode is still read, so a non-string value fails the call with the argument error.
Result<Json> start_live_captioning(Call& call) {
  // The language is accepted and not used.
  QXR_TRY(auto language, Args(call).opt<std::string>("languageCode"));
  (void)language;
  QXR_TRY(auto slot, slot_of(call));
  auto guard = slot->lock();
  QXR_TRY_STATUS(service_in(*guard, call.app).start());
  return Json(nullptr);
}

Result<Json> stop_live_captioning(Call& call) {
  QXR_TRY(auto slot, slot_of(call));
  auto guard = slot->lock();
  // A stop before any start does nothing and answers null.
  if (*guard) QXR_TRY_STATUS((*guard)->stop());
  return Json(nullptr);
}

Result<Json> toggle_captions(Call& call) {
  Args args(call);
  QXR_TRY(bool enabled, args.req<bool>("enabled"));
  // These keys are only type-checked: a non-string value fails the call, while a missing or null
  // one passes.
  for (const char* key : {"languageCode", "sourceLanguage", "targetLanguage"}) {
    QXR_TRY(auto unused, args.opt<std::string>(key));
    (void)unused;
  }
  QXR_TRY(auto slot, slot_of(call));
  auto guard = slot->lock();
  // The outcome of the emission is not the page's concern here.
  if (enabled)
    (void)service_in(*guard, call.app).start();
  else if (*guard)
    (void)(*guard)->stop();
  return Json(nullptr);
}

}  // namespace

// Each name must be in the command table, or handle aborts.
void register_caption_commands(Dispatcher& dispatcher) {
  dispatcher.handle("start_live_captioning", start_live_captioning);
  dispatcher.handle("stop_live_captioning", stop_live_captioning);
  dispatcher.handle("toggle_captions", toggle_captions);
}

}  // namespace qxr::live
