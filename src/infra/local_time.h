// Local time stamps: a moment written in the machine's time zone, as the version and ComfyUI
// services show their times. Pure; any thread may call it.
#pragma once

#include <ctime>
#include <string>

namespace wendral {

// `time` in the local time zone, written by strftime's `format` (at most 63 bytes).
std::string local_time_text(std::time_t time, const char* format);

}  // namespace wendral
