/*
 * File-system plumbing for changes that survive a crash. Files are written to a hidden temporary
 * and renamed over their target. Folders are placed, replaced and removed through hidden sibling
 * names that carry the owning pid, and settle_interrupted_changes later finishes or undoes what a
 * dead process left. An owner counts as dead when its pid no longer exists, or when the process
 * now holding that pid started after the entry was last changed, read from /proc. fault_point
 * kills the process at a step named by WENDRAL_FAULT_AT, and FileLock and NamedFileLock hold flock
 * locks for their lifetime.
 */
#include "infra/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/log.h"
#include "infra/uuid.h"

namespace wendral {

namespace {

// A write's temporary file is ".<name>" + kTempMarker + "<pid>_<n>" beside its target.
constexpr std::string_view kTempMarker = ".tmp";

// The writer's process id in a temporary file name, or empty for any other name.
std::optional<pid_t> write_temp_owner(std::string_view name) {
  // The marker must come after the leading dot and at least one name character, so ".tmp1_2" alone
  // is refused; rfind takes the last ".tmp", since the name before it may hold one too.
  std::size_t marker = name.rfind(kTempMarker);
  if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view numbers = name.substr(marker + kTempMarker.size());
  std::size_t underscore = numbers.find('_');
  // Exactly "<digits>_<digits>" must follow the marker: ".a.txt.tmp4821_7" gives pid 4821, while a
  // second underscore, an empty counter or any other character refuses the name.
  if (underscore == std::string_view::npos || underscore + 1 == numbers.size()) return std::nullopt;
  if (numbers.find_first_not_of("0123456789_") != std::string_view::npos ||
      numbers.find('_', underscore + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, error] = std::from_chars(numbers.data(), numbers.data() + underscore, pid);
  // An empty pid part such as "_7" fails from_chars here, and pid 0 or a value too large for pid_t
  // is refused too.
  if (error != std::errc() || end != numbers.data() + underscore || pid <= 0) return std::nullopt;
  return pid;
}

// When process `pid` started, in seconds since the epoch, from /proc; empty when unknown.
std::optional<double> process_start_time(pid_t pid) {
  auto stat = try_read_file("/proc/" + std::to_string(pid) + "/stat");
  auto boot = try_read_file("/proc/stat");
  if (!stat || !boot) return std::nullopt;
  // The command name in parentheses may hold blanks; field 22 (start time in clock ticks after
  // boot) is the 20th after its closing parenthesis.
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  std::string field;
  // Up to 20 words are read after the parenthesis; field then holds the 20th, the start time, and
  // fields stays good only if all 20 were there.
  for (int i = 0; i < 20 && fields >> field;) ++i;
  std::size_t btime = boot->find("\nbtime ");
  if (!fields || btime == std::string::npos) return std::nullopt;
  try {
    double ticks = std::stod(field);
    // The offset 7 skips "\nbtime " and stod reads the boot seconds; e.g. 250000 ticks at 100
    // ticks a second put the start 2500 seconds after boot.
    double boot_seconds = std::stod(boot->substr(btime + 7));
    return boot_seconds + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// errno is read when this is called, so callers build the error before a close or unlink can
// change it.
std::runtime_error io_error(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

int open_lock_file(const fs::path& lock_file) {
  if (lock_file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_file.parent_path(), ec);
  }
  // O_CREAT without O_TRUNC opens an existing lock file as it is; a failure to create the parent
  // folder is left for this open to report.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw io_error("cannot open lock file", lock_file);
  return fd;
}

void lock_blocking(int fd, const fs::path& lock_file) {
  // A signal interrupting the wait retries it; any other failure closes the descriptor before
  // throwing, since the constructor that owns it will not run its destructor.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      throw io_error("cannot lock", lock_file);
    }
  }
}

// A process that no longer runs, or whose pid was taken by a process started after `path` was
// last changed: its folders and files can no longer be finished by it.
bool owner_is_gone(pid_t pid, const fs::path& path) {
  // The studio's own pid is never gone. kill with signal 0 only probes: ESRCH means no such
  // process, while EPERM means one exists and falls through to the start-time test.
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  std::optional<double> started = process_start_time(pid);
  constexpr double kClockMargin = 2.0;
  // With mtime 1000 and a start at 1003 the owner is gone; an entry that cannot be examined or an
  // unknown start time counts as still owned.
  return started && static_cast<double>(info.st_mtim.tv_sec) + kClockMargin < *started;
}

constexpr std::string_view kStaging = "staging";
constexpr std::string_view kAside = "aside";
constexpr std::string_view kRemoving = "removing";
constexpr std::string_view kLegacyStaging = ".restoring_";

// A hidden sibling's parts: ".<name>.<step>_<pid>_<random hex>".
struct ChangeSibling {
  std::string name;
  std::string_view step;
  std::optional<pid_t> pid;  // empty for an older studio's ".<name>.restoring_<hex>"
};

bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<ChangeSibling> parse_change_sibling(std::string_view entry) {
  if (entry.size() < 4 || entry.front() != '.') return std::nullopt;
  std::string_view rest = entry.substr(1);
  // The name before ".restoring_" must be non-empty and everything after it lower-case hex:
  // ".photos.restoring_ab12" names "photos".
  if (std::size_t legacy = rest.rfind(kLegacyStaging);
      legacy != std::string_view::npos && legacy > 0 &&
      is_hex(rest.substr(legacy + kLegacyStaging.size()))) {
    // An older studio removed the old folder before renaming its copy in: when the folder is
    // missing, this copy is all that is left of it, so it is treated like an aside sibling.
    return ChangeSibling{std::string(rest.substr(0, legacy)), kAside, std::nullopt};
  }
  // Parsing runs from the end because the name may hold dots and underscores: in
  // ".my_set.aside_4821_0a1b" the last "_" leads to hex "0a1b", the one before it to pid 4821, and
  // the head "my_set.aside" gives step "aside" and name "my_set".
  std::size_t last = rest.rfind('_');
  if (last == std::string_view::npos || last == 0 || !is_hex(rest.substr(last + 1)))
    return std::nullopt;
  std::size_t before = rest.rfind('_', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(before + 1, last - before - 1);
  pid_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 0)
    return std::nullopt;
  std::string_view head = rest.substr(0, before);
  for (std::string_view step : {kStaging, kAside, kRemoving}) {
    // The size test keeps the name before ".<step>" non-empty.
    if (head.size() > step.size() + 1 && head.ends_with(step) &&
        head[head.size() - step.size() - 1] == '.') {
      return ChangeSibling{std::string(head.substr(0, head.size() - step.size() - 1)), step, pid};
    }
  }
  return std::nullopt;
}

fs::path change_sibling(const fs::path& target, std::string_view step) {
  // The pid lets settle_interrupted_changes tell whether the writer still runs; the first 12
  // characters of uuid4_hex() keep two changes of one target in one process apart.
  return target.parent_path() / ("." + target.filename().string() + "." + std::string(step) + "_" +
                                 std::to_string(::getpid()) + "_" + uuid4_hex().substr(0, 12));
}

void rename_or_throw(const fs::path& from, const fs::path& to, const char* what) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // errno is copied before the message is built, so building it cannot change the reported code.
    int code = errno;
    throw std::runtime_error(std::string(what) + " " + to.string() + ": " + std::strerror(code));
  }
}

// Removes a folder that nobody may see any more; a writer that still adds files to it can make
// one pass fail, so a few are tried.
bool remove_hidden(const fs::path& folder) {
  std::error_code ec;
  // Up to 5 passes, 10 ms apart. On false the folder stays under its hidden sibling name, which
  // settle_interrupted_changes recognises later.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ec.clear();
    fs::remove_all(folder, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log_warning("cannot remove " + folder.string() + " yet (" + ec.message() +
              "); the next start removes it");
  return false;
}

}  // namespace

void fault_point(std::string_view step) {
  // The variable is read once, on the first call, so later environment changes neither arm nor
  // disarm a step; SIGKILL cannot be caught, so no cleanup runs, as in a crash.
  static const std::string armed = [] {
    const char* value = std::getenv("WENDRAL_FAULT_AT");
    return std::string(value ? value : "");
  }();
  if (!armed.empty() && armed == step) ::kill(::getpid(), SIGKILL);
}

bool is_change_sibling(std::string_view name) {
  return parse_change_sibling(name).has_value();
}

void place_folder(const fs::path& target, const std::function<void(const fs::path&)>& fill,
                  bool replace) {
  // The new folder is built under a hidden name and renamed in, so the target name shows either
  // the old folder or the complete new one.
  fs::path staging = change_sibling(target, kStaging);
  try {
    fs::create_directory(staging);
    fill(staging);
    fault_point("place:filled");
    struct stat info {};
    // lstat makes a link standing at the target count as existing; a missing target needs only the
    // one rename.
    if (::lstat(target.c_str(), &info) != 0) {
      rename_or_throw(staging, target, "cannot place");
      return;
    }
    if (!replace) throw std::runtime_error(target.string() + " already exists");
    // rename cannot put a folder over a non-empty one, so the old folder is renamed aside first;
    // until the next rename the target is missing, and settle_interrupted_changes puts an aside
    // back when it finds its target missing.
    fs::path aside = change_sibling(target, kAside);
    rename_or_throw(target, aside, "cannot move aside");
    fault_point("replace:aside");
    try {
      rename_or_throw(staging, target, "cannot place");
    } catch (...) {
      // Put the old folder back: nothing the user had may go missing.
      ::rename(aside.c_str(), target.c_str());
      throw;
    }
    fault_point("replace:in");
    // A failure to delete the aside copy only logs, and the placement still counts as done.
    remove_hidden(aside);
  } catch (...) {
    // Any failure, whether fill throwing, an existing target without replace or a failed rename,
    // deletes the staging folder before rethrowing.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
}

void remove_folder(const fs::path& folder) {
  // The rename makes the name vanish at once, and it throws when the folder is missing; the
  // contents are then deleted under the hidden name, so an interrupted removal leaves only a
  // sibling to settle.
  fs::path removing = change_sibling(folder, kRemoving);
  rename_or_throw(folder, removing, "cannot remove");
  fault_point("remove:aside");
  remove_hidden(removing);
}

std::size_t settle_interrupted_changes(const fs::path& folder) {
  std::vector<std::pair<fs::path, ChangeSibling>> found;
  std::error_code ec;
  // Entries are collected before anything is renamed or deleted, so the listing is not changed
  // under the iterator. Siblings of a live owner are skipped; legacy ones, which carry no pid, are
  // always taken.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto sibling = parse_change_sibling(it->path().filename().native());
    if (!sibling) continue;
    if (sibling->pid && !owner_is_gone(*sibling->pid, it->path())) continue;
    found.emplace_back(it->path(), std::move(*sibling));
  }
  std::size_t settled = 0;
  // Staging and removing siblings first: an aside sibling's decision looks at its folder only.
  std::stable_partition(found.begin(), found.end(),
                        [](const auto& entry) { return entry.second.step != kAside; });
  // An aside sibling whose target is missing is renamed back; any other sibling, an aside whose
  // replacement was placed included, is deleted.
  for (const auto& [path, sibling] : found) {
    fs::path target = folder / sibling.name;
    struct stat info {};
    bool target_exists = ::lstat(target.c_str(), &info) == 0;
    if (sibling.step == kAside && !target_exists) {
      if (::rename(path.c_str(), target.c_str()) == 0) {
        log_info("put back " + target.string() + ", whose replacement was interrupted");
        ++settled;
      }
      continue;
    }
    if (remove_hidden(path)) {
      log_info("removed " + path.string() + ", left by an interrupted change");
      ++settled;
    }
  }
  return settled;
}

std::optional<std::string> try_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() reports a read error during the copy; a file that opens but is empty gives an empty
  // string, not an empty optional.
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

std::string read_file(const fs::path& path) {
  auto content = try_read_file(path);
  if (!content) throw io_error("cannot read", path);
  return *std::move(content);
}

void write_file_atomic(const fs::path& path, std::string_view content) {
  // With the pid in the name, the counter keeps concurrent writes of one path, from threads or
  // processes, on separate temporary files that write_temp_owner can parse.
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path tmp = dir / ("." + path.filename().string() + std::string(kTempMarker) +
                        std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw io_error("cannot write", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close and unlink so it reports the write's own errno.
      auto err = io_error("cannot write", path);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw err;
    }
    done += static_cast<size_t>(n);
  }
  // fsync before the rename puts the content on disk before the name points at it, so after a
  // crash the path holds either the old file or the whole new one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = io_error("cannot flush", path);
    ::unlink(tmp.c_str());
    throw err;
  }
  // rename replaces the target in one step; readers never see a partly written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = io_error("cannot replace", path);
    ::unlink(tmp.c_str());
    throw err;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool is_write_temp_name(std::string_view name) {
  return write_temp_owner(name).has_value();
}

// The studio's own pid gets no exemption here: kill succeeds and its start time precedes its own
// files, so they never count as stale.
bool is_stale_write_temp(const fs::path& file) {
  std::optional<pid_t> owner = write_temp_owner(file.filename().native());
  if (!owner) return false;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (::kill(*owner, 0) != 0 && errno == ESRCH) return true;
  std::optional<double> started = process_start_time(*owner);
  // Boot time has whole seconds only: a margin keeps a live writer's fresh file safe.
  constexpr double kClockMargin = 2.0;
  return started && static_cast<double>(info.st_mtim.tv_sec) + kClockMargin < *started;
}

// Throws both when the file cannot be read and when its text is not valid JSON.
Json read_json_file(const fs::path& path) {
  std::string text = read_file(path);
  auto value = try_parse_json(text);
  if (!value) throw std::runtime_error("malformed JSON in " + path.string());
  return *std::move(value);
}

void write_json_file(const fs::path& path, const Json& value, const DumpOptions& options) {
  write_file_atomic(path, dumps(value, options));
}

fs::path FileLock::lock_path_for(const fs::path& path) {
  // A separate "<path>.lock" file keeps the lock intact when write_file_atomic renames a new file
  // over path.
  return fs::path(path.string() + ".lock");
}

FileLock::FileLock(const fs::path& path) {
  fs::path lock_file = lock_path_for(path);
  fd_ = open_lock_file(lock_file);
  lock_blocking(fd_, lock_file);
}

FileLock::FileLock(const fs::path& path, std::chrono::milliseconds timeout) {
  fs::path lock_file = lock_path_for(path);
  fd_ = open_lock_file(lock_file);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Retries the non-blocking lock every 5 ms until the deadline; a zero timeout still makes one
  // attempt before throwing.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd_);
      throw io_error("cannot lock", lock_file);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw std::runtime_error("timed out waiting for lock " + lock_file.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

// Unlike FileLock, the given path is itself the lock file, with no ".lock" suffix added.
NamedFileLock::NamedFileLock(const fs::path& lock_file) {
  fd_ = open_lock_file(lock_file);
  lock_blocking(fd_, lock_file);
}

NamedFileLock::~NamedFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace wendral
