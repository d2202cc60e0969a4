#include "infra/log.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace wendral {

namespace {

using namespace std::chrono_literals;

// Queued lines are records in one byte buffer: this head, then the line's text.
struct RecordHead {
  std::int64_t time_ns;  // system clock, when the line was logged
  std::uint32_t size;    // bytes of text after the head
  std::uint8_t kind;     // a LogLevel, or kProgressLine
};
constexpr std::uint8_t kProgressLine = 255;

// Queued text beyond this is dropped (a single longer line is still taken into an empty queue).
constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
// A writer that finds the queue this full while it lets lines gather is woken at once.
constexpr std::size_t kNudgeBytes = kMaxQueuedBytes / 4;
// After a batch the writer lets lines gather this long before it looks again; lines logged
// meanwhile wake nobody, so a stream of lines costs its callers no system call. Only a writer
// that found nothing in a whole window sleeps until the next line wakes it.
constexpr auto kBatchWindow = 500us;

const char* level_name(std::uint8_t kind) {
  switch (static_cast<LogLevel>(kind)) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void put_digits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD HH:MM:SS.mmm" of `time_ns` at `utc_offset` seconds east of UTC, written into
// `out` (23 bytes). Plain arithmetic, so a signal handler may use it.
constexpr std::size_t kStampSize = 23;
void format_stamp(char* out, std::int64_t time_ns, long utc_offset) {
  std::int64_t seconds = time_ns / 1'000'000'000;
  long millis = static_cast<long>(time_ns / 1'000'000 % 1000);
  if (time_ns < 0 && time_ns % 1'000'000'000 != 0) {
    --seconds;
    millis = static_cast<long>((time_ns % 1'000'000'000 + 1'000'000'000) / 1'000'000);
  }
  std::int64_t local = seconds + utc_offset;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long of_day = static_cast<long>(local - days * 86400);
  // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  put_digits(out, year, 4);
  out[4] = '-';
  put_digits(out + 5, month, 2);
  out[7] = '-';
  put_digits(out + 8, day, 2);
  out[10] = ' ';
  put_digits(out + 11, of_day / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, of_day / 60 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, of_day % 60, 2);
  out[19] = '.';
  put_digits(out + 20, millis, 3);
}

// Writes all of `bytes` to `fd`; only system calls, so a signal handler may use it.
void write_fd(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr int kFlushSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
struct sigaction g_previous[NSIG];

void on_fatal_signal(int signal);

// The process's one console writer. Never destroyed: detached threads may log while the
// process exits.
class Console {
 public:
  static Console& get() {
    static Console* console = new Console();
    return *console;
  }

  void append(std::uint8_t kind, std::string_view text) {
    RecordHead head{
        now_ns(), static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX)), kind};
    text = text.substr(0, head.size);
    std::unique_lock lock(mutex_);
    if (direct_) {
      // The process is exiting and the writer may be gone: write here, in order.
      write_records_of(head, text);
      ++written_;
      return;
    }
    if (!queued_.empty() && queued_.size() + sizeof head + text.size() > kMaxQueuedBytes) {
      ++dropped_;
      ++unreported_drops_;
      return;
    }
    queued_.append(reinterpret_cast<const char*>(&head), sizeof head);
    queued_.append(text);
    ++appended_;
    bool wake = sleeping_;
    if (!wake && !nudged_ && queued_.size() > kNudgeBytes) wake = nudged_ = true;
    sleeping_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appended_;
    if (written_ >= target || direct_) return;
    flush_wanted_ = true;
    sleeping_ = false;
    wake_.notify_one();
    batch_written_.wait(lock, [&] { return written_ >= target || direct_; });
  }

  // At exit: what is queued is written, and later lines are written by their callers.
  void finish() {
    flush();
    std::lock_guard lock(mutex_);
    direct_ = true;
  }

  LogStats stats() {
    std::lock_guard lock(mutex_);
    return {written_, dropped_};
  }

  // From a signal handler: writes what is queued with system calls only, giving the writer a
  // moment to finish the batch it holds and any logging thread a moment to let go of the lock.
  void write_for_signal() {
    timespec millisecond{0, 1'000'000};
    if (std::this_thread::get_id() != writer_id_) {
      for (int i = 0; i < 200 && writing_.load(); ++i) ::nanosleep(&millisecond, nullptr);
    }
    bool locked = false;
    for (int i = 0; i < 100 && !(locked = mutex_.try_lock()); ++i) {
      ::nanosleep(&millisecond, nullptr);
    }
    if (!locked) return;
    const long offset = utc_offset_.load();
    std::size_t at = 0;
    while (at + sizeof(RecordHead) <= queued_.size()) {
      RecordHead head;
      std::memcpy(&head, queued_.data() + at, sizeof head);
      const char* text = queued_.data() + at + sizeof head;
      at += sizeof head + head.size;
      if (head.kind == kProgressLine) {
        write_fd(STDOUT_FILENO, text, head.size);
        write_fd(STDOUT_FILENO, "\n", 1);
        continue;
      }
      char prefix[kStampSize + 10];
      format_stamp(prefix, head.time_ns, offset);
      std::size_t n = kStampSize;
      prefix[n++] = ' ';
      for (const char* name = level_name(head.kind); *name;) prefix[n++] = *name++;
      prefix[n++] = ' ';
      write_fd(STDERR_FILENO, prefix, n);
      write_fd(STDERR_FILENO, text, head.size);
      write_fd(STDERR_FILENO, "\n", 1);
      ++written_;
    }
    queued_.clear();
    mutex_.unlock();
  }

 private:
  Console() {
    // A first offset for a signal that comes before the writer formats anything.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    utc_offset_ = tm.tm_gmtoff;
    thread_ = std::thread([this] { run(); });
    writer_id_ = thread_.get_id();
    for (int signal : kFlushSignals) {
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, &g_previous[signal]);
      // A signal the process was started to ignore stays ignored.
      if (g_previous[signal].sa_handler == SIG_IGN)
        ::sigaction(signal, &g_previous[signal], nullptr);
    }
    std::atexit([] { Console::get().finish(); });
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    bool gathering = false;
    while (true) {
      if (queued_.empty() && unreported_drops_ == 0) {
        batch_written_.notify_all();
        if (gathering && !flush_wanted_) {
          gathering = false;
          wake_.wait_for(lock, kBatchWindow, [&] { return flush_wanted_ || nudged_; });
          continue;
        }
        flush_wanted_ = false;
        sleeping_ = true;
        wake_.wait(lock, [&] { return !sleeping_ || flush_wanted_; });
        sleeping_ = false;
        continue;
      }
      batch.swap(queued_);
      const std::uint64_t drops = std::exchange(unreported_drops_, 0);
      nudged_ = false;
      writing_ = true;
      lock.unlock();
      const std::uint64_t lines = write_batch(batch, drops);
      batch.clear();
      if (batch.capacity() > (std::size_t{1} << 20)) batch = std::string();
      lock.lock();
      writing_ = false;
      written_ += lines;
      gathering = true;
    }
  }

  // Formats and writes one batch, consecutive lines of one stream in one write. Gives the
  // number of lines written.
  std::uint64_t write_batch(const std::string& batch, std::uint64_t drops) {
    std::uint64_t lines = 0;
    std::size_t at = 0;
    while (at + sizeof(RecordHead) <= batch.size()) {
      RecordHead head;
      std::memcpy(&head, batch.data() + at, sizeof head);
      std::string_view text(batch.data() + at + sizeof head, head.size);
      at += sizeof head + head.size;
      format(head, text);
      ++lines;
    }
    if (drops > 0) {
      std::string note = std::to_string(drops) + " log line" + (drops == 1 ? " was" : "s were") +
                         " dropped: the console could not keep up";
      format(RecordHead{now_ns(), static_cast<std::uint32_t>(note.size()),
                        static_cast<std::uint8_t>(LogLevel::warning)},
             note);
    }
    emit();
    return lines;
  }

  // Adds one line to the pending text of its stream; a change of stream writes the other's.
  void format(const RecordHead& head, std::string_view text) {
    const bool to_stdout = head.kind == kProgressLine;
    if (to_stdout != pending_is_stdout_) emit();
    pending_is_stdout_ = to_stdout;
    if (!to_stdout) {
      char stamp[kStampSize];
      format_stamp(stamp, head.time_ns, offset_for(head.time_ns / 1'000'000'000));
      pending_.append(stamp, kStampSize);
      pending_ += ' ';
      pending_ += level_name(head.kind);
      pending_ += ' ';
    }
    pending_.append(text);
    pending_ += '\n';
  }

  void emit() {
    if (pending_.empty()) return;
    if (pending_is_stdout_) {
      std::fwrite(pending_.data(), 1, pending_.size(), stdout);
      std::fflush(stdout);
    } else {
      std::fwrite(pending_.data(), 1, pending_.size(), stderr);
    }
    pending_.clear();
    if (pending_.capacity() > (std::size_t{1} << 20)) pending_ = std::string();
  }

  // The local time's offset from UTC, looked up once per second of the lines' times.
  long offset_for(std::int64_t seconds) {
    if (seconds != offset_second_) {
      std::time_t t = static_cast<std::time_t>(seconds);
      std::tm tm{};
      localtime_r(&t, &tm);
      offset_second_ = seconds;
      utc_offset_ = tm.tm_gmtoff;
    }
    return utc_offset_.load(std::memory_order_relaxed);
  }

  // REQUIRES: mutex_ held.
  void write_records_of(const RecordHead& head, std::string_view text) {
    format(head, text);
    emit();
  }

  std::mutex mutex_;
  std::condition_variable wake_;           // the writer
  std::condition_variable batch_written_;  // flush() callers
  std::string queued_;
  std::uint64_t appended_ = 0;  // lines queued so far
  std::uint64_t written_ = 0;   // lines written so far
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_drops_ = 0;
  bool sleeping_ = false;
  bool nudged_ = false;
  bool flush_wanted_ = false;
  bool direct_ = false;
  std::atomic<bool> writing_{false};

  // The writer's own (and, once direct_, the callers' under mutex_).
  std::string pending_;
  bool pending_is_stdout_ = false;
  std::int64_t offset_second_ = INT64_MIN;
  std::atomic<long> utc_offset_{0};

  std::thread thread_;
  std::thread::id writer_id_;
};

void on_fatal_signal(int signal) {
  const int saved_errno = errno;
  Console::get().write_for_signal();
  ::sigaction(signal, &g_previous[signal], nullptr);
  errno = saved_errno;
  ::raise(signal);
}

std::atomic<LogLevel> g_min_level{LogLevel::info};

}  // namespace

void set_log_level(LogLevel level) {
  g_min_level = level;
}

void log(LogLevel level, std::string_view message) {
  if (level < g_min_level.load(std::memory_order_relaxed)) return;
  Console::get().append(static_cast<std::uint8_t>(level), message);
}

void progress(std::string_view message) {
  Console::get().append(kProgressLine, message);
}

void flush_log() {
  Console::get().flush();
}

LogStats log_stats() {
  return Console::get().stats();
}

}  // namespace wendral
