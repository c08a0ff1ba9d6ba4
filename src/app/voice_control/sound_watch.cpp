// The sound server watch: libpulse on the GTK main loop through its GLib
// adapter, so every callback below runs on the main loop.
#include "app/voice_control/sound_watch.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "app/runtime/bridge.h"
#include "app/voice_control/pulse_library.h"

namespace tw::app {
namespace {

// Only called once the library has loaded (see the constructor).
const PulseLibrary& pa() {
  return *pulseLibrary();
}

}  // namespace

struct SoundWatch::Impl {
  SoundWatch* owner;
  std::function<void(const SoundChange&)> changed;
  pa_glib_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // A context that failed; released at the next attempt, not inside its own
  // callback.
  pa_context* dead = nullptr;
  guint retry = 0;
  int listsPending = 0;

  void start() {
    loop = pa().pa_glib_mainloop_new(nullptr);
    connect();
  }

  void emit(SoundChange change) {
    if (changed) changed(change);
  }

  void connect() {
    if (dead) {
      pa().pa_context_unref(dead);
      dead = nullptr;
    }
    ctx = pa().pa_context_new(pa().pa_glib_mainloop_get_api(loop), "Tidewhistle Desktop");
    if (!ctx) {
      scheduleRetry();
      return;
    }
    pa().pa_context_set_state_callback(ctx, onState, this);
    if (pa().pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
  }

  void scheduleRetry() {
    if (retry != 0) return;
    retry = g_timeout_add(static_cast<guint>(kSoundRetry.count()), onRetry, this);
  }

  // The connection failed or ended: forget what it told, try again later.
  void lost() {
    if (!ctx) return;
    pa().pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa().pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa().pa_context_disconnect(ctx);
    if (dead) pa().pa_context_unref(dead);
    dead = std::exchange(ctx, nullptr);
    const bool wasUp = owner->up_;
    owner->up_ = false;
    owner->sources_.clear();
    owner->streams_.clear();
    listsPending = 0;
    scheduleRetry();
    if (wasUp) emit({SoundChange::Kind::ServerDown, {}, 0});
  }

  void ready() {
    pa().pa_context_set_subscribe_callback(ctx, onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    unrefOp(pa().pa_context_subscribe(ctx, mask, nullptr, nullptr));
    listsPending = 2;
    unrefOp(pa().pa_context_get_source_info_list(ctx, onSourceListed, this));
    unrefOp(pa().pa_context_get_source_output_info_list(ctx, onStreamListed, this));
  }

  void listDone() {
    if (--listsPending != 0) return;
    owner->up_ = true;
    emit({SoundChange::Kind::ServerUp, {}, 0});
  }

  static void unrefOp(pa_operation* op) {
    if (op) pa().pa_operation_unref(op);
  }

  static void onState(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    switch (pa().pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->ready();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->lost();
        break;
      default:
        break;
    }
  }

  static gboolean onRetry(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->retry = 0;
    self->connect();
    return G_SOURCE_REMOVE;
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* data) {
    auto* self = static_cast<Impl*>(data);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    SoundWatch& w = *self->owner;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        auto it = w.sources_.find(index);
        if (it == w.sources_.end()) return;
        std::string name = std::move(it->second);
        w.sources_.erase(it);
        if (w.up_) self->emit({SoundChange::Kind::SourceRemoved, std::move(name), 0});
      } else {
        unrefOp(pa().pa_context_get_source_info_by_index(c, index, onSourceFound, self));
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        auto it = w.streams_.find(index);
        if (it == w.streams_.end()) return;
        const pid_t pid = it->second;
        w.streams_.erase(it);
        if (w.up_) self->emit({SoundChange::Kind::StreamRemoved, {}, pid});
      } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
        unrefOp(pa().pa_context_get_source_output_info(c, index, onStreamFound, self));
      }
    }
  }

  // One reply of a listing or a look-up, on the main loop: the watch to record
  // its entry on, or null when there is none (an answer for a connection
  // already lost, an error, the end). Only the first listing's own two lists
  // count towards the server being up: a look-up that a change made during
  // that listing ends too, and is no end of a list.
  template <class Info>
  static Impl* entry(pa_context* c, const Info* info, int eol, void* data, bool listing) {
    auto* self = static_cast<Impl*>(data);
    if (c != self->ctx) return nullptr;
    if (eol > 0 && listing) self->listDone();
    return eol == 0 && info ? self : nullptr;
  }

  static void onSourceListed(pa_context* c, const pa_source_info* info, int eol, void* data) {
    if (Impl* self = entry(c, info, eol, data, true)) self->addSource(*info);
  }
  static void onSourceFound(pa_context* c, const pa_source_info* info, int eol, void* data) {
    if (Impl* self = entry(c, info, eol, data, false)) self->addSource(*info);
  }
  static void onStreamListed(pa_context* c, const pa_source_output_info* info, int eol,
                             void* data) {
    if (Impl* self = entry(c, info, eol, data, true)) self->addStream(*info);
  }
  static void onStreamFound(pa_context* c, const pa_source_output_info* info, int eol, void* data) {
    if (Impl* self = entry(c, info, eol, data, false)) self->addStream(*info);
  }

  void addSource(const pa_source_info& info) {
    // SDL leaves monitors out of its list, and so does the user's choice.
    if (info.monitor_of_sink != PA_INVALID_INDEX) return;
    SoundWatch& w = *owner;
    std::string name = info.description ? info.description : "";
    auto [it, added] = w.sources_.try_emplace(info.index, name);
    if (!added && it->second == name) return;
    it->second = name;
    if (w.up_) emit({SoundChange::Kind::SourceAdded, std::move(name), 0});
  }

  void addStream(const pa_source_output_info& info) {
    SoundWatch& w = *owner;
    const char* pid = pa().pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    const pid_t p = pid ? static_cast<pid_t>(std::atol(pid)) : 0;
    w.streams_[info.index] = p;
    if (w.up_) emit({SoundChange::Kind::StreamAdded, {}, p});
  }
};

SoundWatch::SoundWatch(std::function<void(const SoundChange&)> changed)
    : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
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
        if (auto impl = watch.lock()) impl->start();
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

bool SoundWatch::HasSource(const std::string& description) const {
  for (const auto& [index, name] : sources_)
    if (name == description) return true;
  return false;
}

bool SoundWatch::HasStreamOf(pid_t pid) const {
  if (pid <= 0) return false;
  for (const auto& [index, p] : streams_)
    if (p == pid) return true;
  return false;
}

}  // namespace tw::app
