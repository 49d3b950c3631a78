// Progress reports thinned out for the page: a decoder reports every packet and ffmpeg every few
// milliseconds, thousands of events a second that would keep the window's main thread from drawing.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "common/clock.h"

namespace mavren::media {

inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Wraps `report`: a ratio goes through when it is the first, when `interval` of `clock`'s monotonic time has
// passed since the last one that went through, or when it is the end (1.0 or more) and the last one that went
// through was not. Called from one thread at a time (the job's), as the jobs call their progress.
std::function<void(float)> throttle_progress(std::function<void(float)> report, std::shared_ptr<const Clock> clock,
                                             std::chrono::milliseconds interval = kProgressInterval);

}  // namespace mavren::media
