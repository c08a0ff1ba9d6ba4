#pragma once
// The settings file is written off the main loop. A save writes the file and
// its folder through to the disk (fsync): a few milliseconds on a quick disk,
// far longer on a slow or busy one, and the window must not stand still
// meanwhile (a click on the voice switch saves, for one).
#include <chrono>
#include <functional>

#include "core/config.h"
#include "core/error.h"

namespace tw::app {

// tw::Status, spelled out: Xlib, which tests include, defines Status as a macro.
using SettingsWritten = std::function<void(const tw::Result<void>&)>;

// Hands a copy of the settings to the writer. Writes run one at a time on a
// background task, in order; a copy handed over while another is written
// replaces any copy still waiting, so the file always ends with the newest.
// `done` runs on the main loop with the outcome of the write that carried
// this copy (or a newer one that replaced it).
void writeSettings(tw::core::Config cfg, SettingsWritten done);

// The settings file at path could not be read at start, and no copy of it
// could be kept (tw::core::KeepBadCopy): every save tries the copy again
// first, and fails, leaving the file as it is, until one is kept. A user's
// settings with a typo are not lost to the next save.
void keepBeforeSaving(std::string path);

// Waits until every copy handed over has been written or has failed, at most
// `limit`; false when the limit passed first. For the end of the run, whose
// last change must reach the file.
bool waitForSettingsWritten(std::chrono::milliseconds limit);

}  // namespace tw::app
