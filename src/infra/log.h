// Console logging: records of level info and above go to standard error, progress lines of the
// engine and the services to standard output. A call only stamps the time and queues the line;
// one background thread formats and writes the lines, whole and in the order they were logged,
// so a request never waits for the console. The queue is bounded: a line that finds it full is
// dropped and counted, and the next batch written says how many were lost. What is queued is
// written at exit and when the process dies of a signal (a crash, SIGTERM, SIGINT).
// Any thread may call any function here. Never pass a key or secret to these functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace wendral {

enum class LogLevel { debug, info, warning, error };

void log(LogLevel level, std::string_view message);
inline void log_debug(std::string_view m) {
  log(LogLevel::debug, m);
}
inline void log_info(std::string_view m) {
  log(LogLevel::info, m);
}
inline void log_warning(std::string_view m) {
  log(LogLevel::warning, m);
}
inline void log_error(std::string_view m) {
  log(LogLevel::error, m);
}

// A progress line on standard output.
void progress(std::string_view message);

// Records below this level are dropped (default: info).
void set_log_level(LogLevel level);

// Returns once every line logged before the call has been written (before the process ends by
// a path that skips exit handlers, or before reading back what the console received).
void flush_log();

struct LogStats {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;  // lines that found the queue full
};
LogStats log_stats();

}  // namespace wendral
