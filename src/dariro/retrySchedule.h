#pragma once

#include <algorithm>
#include <iterator>

// The waits of the automatic retries after a start-up request to the panel failed for a reason
// that may pass (the plan list, the start-up sign-in): 10 s, 30 s, 60 s, then once every idle
// refresh period of the window.
namespace RetrySchedule {

inline constexpr int kDelaysMs[] = {10000, 30000, 60000, 300000};
inline constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));

// The wait before retry `done` + 1, `done` retries having run; the last wait repeats.
constexpr int delayMs(int done) { return kDelaysMs[std::clamp(done, 0, kSteps - 1)]; }

}  // namespace RetrySchedule
