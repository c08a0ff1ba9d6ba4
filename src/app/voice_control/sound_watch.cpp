// The sound server watch: libpulse on the GTK main loop through its GLib
// adapter, so every callback below runs on the main loop. Three pieces share
// the watch's state: the connection, the first listing, the events.
#include "app/voice_control/sound_watch.h"

#include <glib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "app/runtime/main_loop.h"
#include "app/voice_control/pulse_library.h"

namespace tw::app {

// What the server has told, and the connection it told it on.
struct SoundWatch::Impl {
  std::function<void(const SoundChange&)> changed;
  pa_glib_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // A context that failed; released at the next attempt, not inside its own
  // callback.
  pa_context* dead = nullptr;
  guint retry = 0;
  int listsPending = 0;
  bool up = false;
  std::map<unsigned, std::string> sources;  // index → description
  std::map<unsigned, pid_t> streams;        // index → process id

  void emit(SoundChange change) {
    if (changed) changed(change);
  }
};

namespace {

using Impl = SoundWatch::Impl;

// Only called once the library has loaded (see the constructor).
const PulseLibrary& pa() {
  return *pulseLibrary();
}

void unrefOp(pa_operation* op) {
  if (op) pa().pa_operation_unref(op);
}

void listEverything(Impl& w);

// --- the connection ---------------------------------------------------------

void connectServer(Impl& w);

gboolean onRetry(gpointer data) {
  auto* w = static_cast<Impl*>(data);
  w->retry = 0;
  connectServer(*w);
  return G_SOURCE_REMOVE;
}

void scheduleRetry(Impl& w) {
  if (w.retry != 0) return;
  w.retry = g_timeout_add(static_cast<guint>(kSoundRetry.count()), onRetry, &w);
}

// The connection failed or ended: forget what it told, try again later.
void lost(Impl& w) {
  if (!w.ctx) return;
  pa().pa_context_set_state_callback(w.ctx, nullptr, nullptr);
  pa().pa_context_set_subscribe_callback(w.ctx, nullptr, nullptr);
  pa().pa_context_disconnect(w.ctx);
  if (w.dead) pa().pa_context_unref(w.dead);
  w.dead = std::exchange(w.ctx, nullptr);
  const bool wasUp = w.up;
  w.up = false;
  w.sources.clear();
  w.streams.clear();
  w.listsPending = 0;
  scheduleRetry(w);
  if (wasUp) w.emit({SoundChange::Kind::ServerDown, {}, 0});
}

void onState(pa_context* c, void* data) {
  auto* w = static_cast<Impl*>(data);
  switch (pa().pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      listEverything(*w);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      lost(*w);
      break;
    default:
      break;
  }
}

void connectServer(Impl& w) {
  if (w.dead) {
    pa().pa_context_unref(w.dead);
    w.dead = nullptr;
  }
  w.ctx = pa().pa_context_new(pa().pa_glib_mainloop_get_api(w.loop), "Tidewhistle Desktop");
  if (!w.ctx) {
    scheduleRetry(w);
    return;
  }
  pa().pa_context_set_state_callback(w.ctx, onState, &w);
  if (pa().pa_context_connect(w.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost(w);
}

// --- what the server tells: recorded, and told once the watch is up ---------

void addSource(Impl& w, const pa_source_info& info) {
  // SDL leaves monitors out of its list, and so does the user's choice.
  if (info.monitor_of_sink != PA_INVALID_INDEX) return;
  std::string name = info.description ? info.description : "";
  auto [it, added] = w.sources.try_emplace(info.index, name);
  if (!added && it->second == name) return;
  it->second = name;
  if (w.up) w.emit({SoundChange::Kind::SourceAdded, std::move(name), 0});
}

void addStream(Impl& w, const pa_source_output_info& info) {
  const char* pid = pa().pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  const pid_t p = pid ? static_cast<pid_t>(std::atol(pid)) : 0;
  w.streams[info.index] = p;
  if (w.up) w.emit({SoundChange::Kind::StreamAdded, {}, p});
}

// --- the first listing --------------------------------------------------------

void listDone(Impl& w) {
  if (--w.listsPending != 0) return;
  w.up = true;
  w.emit({SoundChange::Kind::ServerUp, {}, 0});
}

// One reply of a listing or a look-up, on the main loop: the watch to record
// its entry on, or null when there is none (an answer for a connection
// already lost, an error, the end). Only the first listing's own two lists
// count towards the server being up: a look-up that a change made during
// that listing ends too, and is no end of a list. A list that ends with an
// error (eol < 0) has ended all the same: the events keep the watch current
// from here on, and waiting for an end that never comes would keep the watch
// down for as long as the connection lasts.
template <class Info>
Impl* entry(pa_context* c, const Info* info, int eol, void* data, bool listing) {
  auto* w = static_cast<Impl*>(data);
  if (c != w->ctx) return nullptr;
  if (eol != 0 && listing) listDone(*w);
  return eol == 0 && info ? w : nullptr;
}

void onSourceListed(pa_context* c, const pa_source_info* info, int eol, void* data) {
  if (Impl* w = entry(c, info, eol, data, true)) addSource(*w, *info);
}
void onStreamListed(pa_context* c, const pa_source_output_info* info, int eol, void* data) {
  if (Impl* w = entry(c, info, eol, data, true)) addStream(*w, *info);
}

// --- the events after it ----------------------------------------------------

void onSourceFound(pa_context* c, const pa_source_info* info, int eol, void* data) {
  if (Impl* w = entry(c, info, eol, data, false)) addSource(*w, *info);
}
void onStreamFound(pa_context* c, const pa_source_output_info* info, int eol, void* data) {
  if (Impl* w = entry(c, info, eol, data, false)) addStream(*w, *info);
}

void sourceEvent(Impl& w, pa_context* c, int type, uint32_t index) {
  if (type != PA_SUBSCRIPTION_EVENT_REMOVE) {
    unrefOp(pa().pa_context_get_source_info_by_index(c, index, onSourceFound, &w));
    return;
  }
  auto it = w.sources.find(index);
  if (it == w.sources.end()) return;
  std::string name = std::move(it->second);
  w.sources.erase(it);
  if (w.up) w.emit({SoundChange::Kind::SourceRemoved, std::move(name), 0});
}

void streamEvent(Impl& w, pa_context* c, int type, uint32_t index) {
  if (type == PA_SUBSCRIPTION_EVENT_NEW) {
    unrefOp(pa().pa_context_get_source_output_info(c, index, onStreamFound, &w));
    return;
  }
  if (type != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  auto it = w.streams.find(index);
  if (it == w.streams.end()) return;
  const pid_t pid = it->second;
  w.streams.erase(it);
  if (w.up) w.emit({SoundChange::Kind::StreamRemoved, {}, pid});
}

void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* data) {
  auto* w = static_cast<Impl*>(data);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    sourceEvent(*w, c, type, index);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    streamEvent(*w, c, type, index);
  }
}

// Connected: the events from now on, and the first listing of what is there.
void listEverything(Impl& w) {
  pa().pa_context_set_subscribe_callback(w.ctx, onEvent, &w);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  unrefOp(pa().pa_context_subscribe(w.ctx, mask, nullptr, nullptr));
  w.listsPending = 2;
  unrefOp(pa().pa_context_get_source_info_list(w.ctx, onSourceListed, &w));
  unrefOp(pa().pa_context_get_source_output_info_list(w.ctx, onStreamListed, &w));
}

}  // namespace

SoundWatch::SoundWatch(std::function<void(const SoundChange&)> changed)
    : impl_(std::make_shared<Impl>()) {
  impl_->changed = std::move(changed);
  // libpulse and its libraries load on a task: milliseconds of loading and
  // relocation that a click on the voice switch must not wait for. The task
  // starts on the next turn of the main loop: while the loader runs, a thread
  // that the main loop starts waits for the loader's lock, and the click that
  // made this watch goes on to start the voice start's own task. The watch
  // then starts on the main loop, unless it is gone by then. Without libpulse
  // there is no sound server to watch: the watch stays as with a server that
  // never answers.
  schedule([watch = std::weak_ptr<Impl>(impl_)] {
    runTask([watch] {
      if (!pulseLibrary()) return;
      schedule([watch] {
        if (auto impl = watch.lock()) {
          impl->loop = pa().pa_glib_mainloop_new(nullptr);
          connectServer(*impl);
        }
      });
    });
  });
}

SoundWatch::~SoundWatch() {
  Impl& i = *impl_;
  i.changed = nullptr;
  if (!i.loop) return;
  if (i.retry != 0) g_source_remove(i.retry);
  if (i.ctx) {
    pa().pa_context_set_state_callback(i.ctx, nullptr, nullptr);
    pa().pa_context_set_subscribe_callback(i.ctx, nullptr, nullptr);
    pa().pa_context_disconnect(i.ctx);
    pa().pa_context_unref(i.ctx);
  }
  if (i.dead) pa().pa_context_unref(i.dead);
  // Frees the adapter's sources: no callback of libpulse runs after this.
  pa().pa_glib_mainloop_free(i.loop);
}

bool SoundWatch::Up() const {
  return impl_->up;
}

bool SoundWatch::HasSource(const std::string& description) const {
  for (const auto& [index, name] : impl_->sources)
    if (name == description) return true;
  return false;
}

bool SoundWatch::HasStreamOf(pid_t pid) const {
  if (pid <= 0) return false;
  for (const auto& [index, p] : impl_->streams)
    if (p == pid) return true;
  return false;
}

}  // namespace tw::app
