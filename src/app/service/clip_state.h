#pragma once
// What clip.h keeps for the run: the clip request under way.
#include "app/runtime/job.h"

namespace tw::app {

struct ClipState {
  // A further clip is not sent while this one runs.
  Job job;
};

}  // namespace tw::app
