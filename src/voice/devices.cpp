// Listing the microphones the recognizer can open, and picking one.
#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "core/utf8.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {
namespace {

int countProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Read once when the program starts, as the recognizer's thread count.
const int kProcessorsAtStart = countProcessors();

bool asciiContainsLower(const std::string& text, std::string_view needle) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return lower.find(needle) != std::string::npos;
}

// Listings run one after the other: a start that replaced a cancelled one
// begins only once the cancelled one's recognizer has been killed and reaped.
std::mutex listingMu;

}  // namespace

// Makes a listing's process known to its cancellation while it runs.
class ListingGuard {
 public:
  ListingGuard(Cancellation* cancel, Process& proc) : cancel_(cancel) {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mu_);
    if (cancel_->cancelled_) proc.cancel();
    cancel_->listing_ = &proc;
  }
  ~ListingGuard() {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mu_);
    cancel_->listing_ = nullptr;
  }
  ListingGuard(const ListingGuard&) = delete;
  ListingGuard& operator=(const ListingGuard&) = delete;

 private:
  Cancellation* cancel_;
};

void Cancellation::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (listing_) listing_->cancel();
}

bool Cancellation::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

int availableProcessors() {
  return kProcessorsAtStart;
}

Result<std::vector<Device>> ListDevices(std::chrono::milliseconds deadline, Cancellation* cancel) {
  auto paths = locate();
  if (!paths) return std::unexpected(paths.error());
  std::lock_guard one(listingMu);
  if (cancel && cancel->Cancelled()) return Fail("abgebrochen");
  const auto until = std::chrono::steady_clock::now() + deadline;

  auto child =
      spawnChild(paths->recognizer,
                 {"-m", paths->model, "-t", "1", "--step", "500", "--length", "1000", "-l", "de"},
                 /*pipeStdout=*/false);
  if (!child) return std::unexpected(child.error());
  Process proc(child->pid);
  ListingGuard guard(cancel, proc);

  std::vector<Device> devices;
  LineReader reader(child->err, kStatusLineMax, until);
  std::string line;
  while (reader.next(line)) {
    std::string clean = removeEscapes(core::RepairUtf8(line, core::Nul::Replace));
    if (auto m = matchDevice(clean)) {
      gint64 id = 0;
      // A number too large for 64 bits cannot be passed back: skip that device.
      if (g_ascii_string_to_signed(m->id.c_str(), 10, 0, G_MAXINT64, &id, nullptr))
        devices.push_back(Device{id, std::move(m->name)});
    }
    if (asciiContainsLower(clean, "attempt to open")) break;
  }
  proc.cancel();
  proc.wait();
  ::close(child->err);

  if (devices.empty()) return Fail(std::string(kNoMicrophone));
  return devices;
}

namespace {
constexpr std::string_view kMissingPrefix = "Mikrofon nicht angeschlossen: ";
}

bool MissingDevice(const Error& error) {
  return error.message.starts_with(kMissingPrefix);
}

Result<Device> ResolveDevice(const std::string& name, int64_t id,
                             std::chrono::milliseconds deadline, Cancellation* cancel) {
  auto devices = ListDevices(deadline, cancel);
  if (!name.empty()) {
    // The user chose this microphone: numbers shift as devices come and go,
    // and another microphone (a webcam's) must never hear them instead.
    if (!devices && devices.error().message != kNoMicrophone)
      return std::unexpected(devices.error());
    if (devices) {
      for (const auto& d : *devices)
        if (d.Name == name) return d;
    }
    return Fail(std::string(kMissingPrefix) + name);
  }
  if (!devices) return std::unexpected(devices.error());
  for (const auto& d : *devices)
    if (d.ID == id) return d;
  return devices->front();
}

}  // namespace tw::voice
