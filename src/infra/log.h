// Console logging: records of level info and above go to standard error, progress lines of the
// engine and the services to standard output. Lines are written whole under one lock, so threads
// never interleave within a line. Never pass a key or secret to these functions.
#pragma once

#include <string_view>

namespace wendral {

enum class LogLevel { debug, info, warning, error };

void log(LogLevel level, std::string_view message);
inline void log_debug(std::string_view m) { log(LogLevel::debug, m); }
inline void log_info(std::string_view m) { log(LogLevel::info, m); }
inline void log_warning(std::string_view m) { log(LogLevel::warning, m); }
inline void log_error(std::string_view m) { log(LogLevel::error, m); }

// A progress line on standard output.
void progress(std::string_view message);

// Records below this level are dropped (default: info).
void set_log_level(LogLevel level);

}  // namespace wendral
