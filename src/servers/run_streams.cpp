#include "servers/run_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/exception_text.h"
#include "infra/files.h"
#include "infra/log.h"
#include "utils/hash_value.h"

namespace wendral {

namespace fs = std::filesystem;

// ---- The run list ----

RunList::Ticket RunList::append(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.push_back(run_id);
  return Ticket(this, run_id);
}

std::size_t RunList::position(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = std::find(runs_.begin(), runs_.end(), run_id);
  return it == runs_.end() ? 0 : static_cast<std::size_t>(it - runs_.begin()) + 1;
}

std::size_t RunList::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

std::size_t RunList::ahead_of(const std::string& run_id) const {
  auto it = std::find(runs_.begin(), runs_.end(), run_id);
  return it == runs_.end() ? 0 : static_cast<std::size_t>(it - runs_.begin());
}

void RunList::wait_for_turn(const std::string& run_id, std::size_t capacity,
                            std::chrono::milliseconds interval,
                            const std::function<void(std::size_t)>& on_wait) {
  std::unique_lock lock(mutex_);
  auto my_turn = [&] { return ahead_of(run_id) < capacity; };
  if (!on_wait) {
    changed_.wait(lock, my_turn);
    return;
  }
  while (!changed_.wait_for(lock, interval, my_turn)) {
    std::size_t ahead = ahead_of(run_id);
    lock.unlock();
    on_wait(ahead);
    lock.lock();
  }
}

void RunList::remove(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(runs_.begin(), runs_.end(), run_id);
  if (it != runs_.end()) runs_.erase(it);
  changed_.notify_all();
}

// ---- Run records ----

namespace {

DumpOptions record_dump_options() {
  DumpOptions options;
  options.indent = 2;
  return options;
}

// One member of an indented object record as json.dump writes it: the separator, the key and the
// value indented one level.
std::string member_text(std::string_view key, const Json& data, bool first) {
  std::string out = first ? "\n  " : ",\n  ";
  append_json_string(out, key, true);
  out += ": ";
  const std::string value = dumps(data, record_dump_options());
  out.reserve(out.size() + value.size());
  for (char c : value) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

constexpr std::string_view kRecordEnd = "\n}";

// How long the writer lets records gather after a round of writes (see drain()).
constexpr auto kGatherWindow = std::chrono::milliseconds(10);

struct FileIdentity {
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;

  static FileIdentity of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_size), info.st_dev, info.st_ino,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  }
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity::of(info);
}

// Closes a descriptor on every path out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t done = ::write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

// Replaces `path` with `text` through a temporary file renamed over it, so a reader sees the old
// record or the new one, never a part. Unlike write_file_atomic it does not wait for the device:
// the writer's syncer forces the file to disk afterwards (a record is rewritten many times a
// second during a run, and one forced write costs tens of milliseconds on a busy disk). The
// temporary name has write_file_atomic's form, so a killed process's leftovers are removed at
// start like any other; its numbers are counted apart from that function's.
void replace_file(const fs::path& path, std::string_view text) {
  static std::atomic<std::uint64_t> counter{std::uint64_t{1} << 40};
  const fs::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) +
                            "_" + std::to_string(counter.fetch_add(1)));
  Descriptor file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  const bool written = file.fd >= 0 && write_all(file.fd, text);
  const bool closed = file.fd >= 0 && ::close(file.fd) == 0;
  file.fd = -1;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + reason);
  }
}

// Forces a file and the folder that names it to disk. Failures are left to the next sync.
void sync_to_disk(const fs::path& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd >= 0) ::fdatasync(file.fd);
  Descriptor folder{::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);
}

}  // namespace

class RunRecords::Writer {
 public:
  Writer() : thread_([this] { drain(); }), syncer_([this] { sync_written(); }) {}

  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    {
      std::lock_guard lock(sync_mutex_);
      sync_stopping_ = true;
    }
    sync_wake_.notify_all();
    syncer_.join();
  }

  void put(const fs::path& path, std::optional<std::string> member, Json data) {
    const std::string key = fs::absolute(path).string();
    {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = waiting_.try_emplace(key);
      if (fresh) order_.push_back(key);
      Waiting& waiting = it->second;
      if (!member) {
        waiting.whole = std::move(data);
      } else {
        auto same = std::find_if(waiting.members.begin(), waiting.members.end(),
                                 [&](const auto& entry) { return entry.first == *member; });
        if (same != waiting.members.end()) {
          same->second = std::move(data);
        } else {
          waiting.members.emplace_back(std::move(*member), std::move(data));
        }
      }
      // A writer that is busy, or letting records gather, comes back to the queue by itself.
      if (!idle_) return;
      idle_ = false;
    }
    wake_.notify_all();
  }

  void flush(const fs::path& path) {
    const std::string key = fs::absolute(path).string();
    std::unique_lock lock(mutex_);
    auto done = [&] { return !waiting_.contains(key) && in_flight_ != key; };
    if (done()) return;
    ++flushes_wanted_;
    idle_ = false;
    wake_.notify_all();
    written_.wait(lock, done);
    --flushes_wanted_;
  }

  void close_member(const fs::path& path, const std::string& member) {
    const std::string key = fs::absolute(path).string();
    std::lock_guard lock(layouts_mutex_);
    auto it = layouts_.find(key);
    if (it == layouts_.end()) return;
    auto& open = it->second.open_members;
    open.erase(std::remove(open.begin(), open.end(), member), open.end());
  }

  void forget(const fs::path& path) {
    const std::string key = fs::absolute(path).string();
    std::lock_guard lock(layouts_mutex_);
    auto it = layouts_.find(key);
    if (it == layouts_.end()) return;
    layout_order_.erase(it->second.age);
    layouts_.erase(it);
  }

  Stats stats() const {
    Stats out;
    {
      std::lock_guard lock(mutex_);
      out.waiting = waiting_.size();
    }
    std::lock_guard lock(layouts_mutex_);
    out.layouts = layouts_.size();
    out.writes = writes_;
    out.bytes_written = bytes_written_;
    out.whole_rewrites = whole_rewrites_;
    return out;
  }

 private:
  struct Waiting {
    std::optional<Json> whole;
    std::vector<std::pair<std::string, Json>> members;  // latest data per member, first put first
  };

  // Where the last member of a session record begins, and the file as the writer left it.
  struct Layout {
    std::string last_member;
    std::uint64_t last_start = 0;  // offset of the separator before the last member
    bool last_is_first = false;
    FileIdentity file;
    std::vector<std::string> open_members;  // members whose runs may still write
    std::list<std::string>::iterator age;
  };

  // Records are written in the order their data came; after a round the writer lets new data
  // gather for kGatherWindow (a run's record is replaced by each of its events, so most of them
  // are overtaken before they would be written), unless someone waits for a record.
  void drain() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (order_.empty()) {
        if (stopping_) return;
        idle_ = true;
        wake_.wait(lock, [&] { return !idle_ || stopping_; });
        idle_ = false;
        continue;
      }
      while (!order_.empty()) {
        std::string key = std::move(order_.front());
        order_.pop_front();
        auto node = waiting_.extract(key);
        in_flight_ = key;
        lock.unlock();
        write(key, std::move(node.mapped()));
        lock.lock();
        in_flight_.clear();
        written_.notify_all();
      }
      wake_.wait_for(lock, kGatherWindow, [&] { return flushes_wanted_ > 0 || stopping_; });
    }
  }

  // Forces written records to disk, off every run's path: a record is complete for readers once
  // renamed into place, and durable shortly after.
  void sync_written() {
    std::unique_lock lock(sync_mutex_);
    while (true) {
      sync_wake_.wait(lock, [&] { return !to_sync_.empty() || sync_stopping_; });
      if (to_sync_.empty()) return;
      std::vector<std::string> paths(to_sync_.begin(), to_sync_.end());
      to_sync_.clear();
      lock.unlock();
      for (const std::string& path : paths) sync_to_disk(path);
      lock.lock();
    }
  }

  void sync_later(const fs::path& path) {
    {
      std::lock_guard lock(sync_mutex_);
      if (!to_sync_.insert(path.string()).second) return;
    }
    sync_wake_.notify_one();
  }

  void write(const fs::path& path, Waiting waiting) {
    try {
      fs::create_directories(path.parent_path());
      FileLock lock(path);
      if (waiting.whole) {
        std::string text = dumps(*waiting.whole, record_dump_options());
        replace_file(path, text);
        count_write(text.size(), false);
      }
      for (auto& [member, data] : waiting.members) write_member(path, member, data);
      sync_later(path);
    } catch (const std::exception& error) {
      log_error(std::string("Error saving runtime data: ") + error.what());
      forget(path);
    }
  }

  // REQUIRES: the record's file lock held.
  void write_member(const fs::path& path, const std::string& member, const Json& data) {
    std::optional<Layout> layout = take_layout(path);
    if (!layout || identity_of(path) != layout->file) {
      rewrite_whole(path, member, data,
                    layout ? std::move(layout->open_members) : std::vector<std::string>{});
      return;
    }
    const bool is_open = std::find(layout->open_members.begin(), layout->open_members.end(),
                                   member) != layout->open_members.end();
    if (is_open && member != layout->last_member) {
      rewrite_whole(path, member, data, std::move(layout->open_members));
      return;
    }
    if (member != layout->last_member) {
      layout->last_start = layout->file.size - kRecordEnd.size();
      layout->last_is_first = false;
      layout->last_member = member;
      layout->open_members.push_back(member);
    }
    std::string text = member_text(member, data, layout->last_is_first);
    text += kRecordEnd;
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    const auto start = static_cast<off_t>(layout->last_start);
    if (file.fd < 0 || !write_at(file.fd, text, start) ||
        ::ftruncate(file.fd, start + static_cast<off_t>(text.size())) != 0) {
      throw std::runtime_error("cannot extend " + path.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
      throw std::runtime_error("cannot read back " + path.string() + ": " + std::strerror(errno));
    }
    layout->file = FileIdentity::of(info);
    count_write(text.size(), false);
    keep_layout(path, std::move(*layout));
  }

  static bool write_at(int fd, std::string_view text, off_t offset) {
    while (!text.empty()) {
      ssize_t done = ::pwrite(fd, text.data(), text.size(), offset);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(done));
      offset += done;
    }
    return true;
  }

  // Reads the record back (anything but an object reads as {}), sets the member and writes the
  // whole file atomically, noting where its last member begins.
  void rewrite_whole(const fs::path& path, const std::string& member, const Json& data,
                     std::vector<std::string> open_members) {
    Json record = Json::object();
    if (auto text = try_read_file(path)) {
      if (auto parsed = try_parse_json(*text); parsed && parsed->is_object()) {
        record = std::move(*parsed);
      }
    }
    record[member] = data;
    Layout layout;
    std::string text = "{";
    bool first = true;
    for (auto it = record.begin(); it != record.end(); ++it) {
      layout.last_start = text.size();
      layout.last_is_first = first;
      layout.last_member = it.key();
      text += member_text(it.key(), *it, first);
      first = false;
    }
    text += kRecordEnd;
    replace_file(path, text);
    count_write(text.size(), true);
    auto identity = identity_of(path);
    if (!identity) return;
    layout.file = *identity;
    layout.open_members = std::move(open_members);
    if (std::find(layout.open_members.begin(), layout.open_members.end(), member) ==
        layout.open_members.end()) {
      layout.open_members.push_back(member);
    }
    keep_layout(path, std::move(layout));
  }

  std::optional<Layout> take_layout(const fs::path& path) {
    std::lock_guard lock(layouts_mutex_);
    auto it = layouts_.find(path.string());
    if (it == layouts_.end()) return std::nullopt;
    Layout layout = std::move(it->second);
    layout_order_.erase(layout.age);
    layouts_.erase(it);
    return layout;
  }

  void keep_layout(const fs::path& path, Layout layout) {
    std::lock_guard lock(layouts_mutex_);
    while (layouts_.size() >= kMaxRecordLayouts && !layout_order_.empty()) {
      layouts_.erase(layout_order_.front());
      layout_order_.pop_front();
    }
    layout.age = layout_order_.insert(layout_order_.end(), path.string());
    layouts_[path.string()] = std::move(layout);
  }

  void count_write(std::size_t bytes, bool whole) {
    std::lock_guard lock(layouts_mutex_);
    ++writes_;
    bytes_written_ += bytes;
    if (whole) ++whole_rewrites_;
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::unordered_map<std::string, Waiting> waiting_;
  std::deque<std::string> order_;  // records with waiting data, oldest first
  std::string in_flight_;
  bool idle_ = false;  // waiting for data: a put wakes it
  int flushes_wanted_ = 0;
  bool stopping_ = false;

  std::mutex sync_mutex_;
  std::condition_variable sync_wake_;
  std::set<std::string> to_sync_;  // written records not yet forced to disk
  bool sync_stopping_ = false;

  mutable std::mutex layouts_mutex_;  // the layouts and the figures; never held while writing
  std::unordered_map<std::string, Layout> layouts_;
  std::list<std::string> layout_order_;  // least recently written first
  std::uint64_t writes_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t whole_rewrites_ = 0;

  std::thread thread_;  // last: start once everything above exists
  std::thread syncer_;
};

RunRecords& RunRecords::shared() {
  static RunRecords* records = new RunRecords();
  return *records;
}

RunRecords::RunRecords() : writer_(std::make_unique<Writer>()) {}
RunRecords::~RunRecords() = default;

void RunRecords::put(const fs::path& path, Json data) {
  writer_->put(path, std::nullopt, std::move(data));
}

void RunRecords::put_member(const fs::path& path, const std::string& key, Json data) {
  writer_->put(path, key, std::move(data));
}

void RunRecords::flush(const fs::path& path) {
  writer_->flush(path);
}

void RunRecords::close_member(const fs::path& path, const std::string& key) {
  writer_->close_member(path, key);
}

void RunRecords::forget(const fs::path& path) {
  writer_->forget(path);
}

RunRecords::Stats RunRecords::stats() const {
  return writer_->stats();
}

// ---- One run's stream ----

namespace {

// The record's path made absolute once: the writer keys records by their absolute path, and
// working it out from a relative one asks the system for the working folder on every event.
RunRecordTarget absolute_target(RunRecordTarget record) {
  record.path = fs::absolute(record.path);
  return record;
}

}  // namespace

RunStream::RunStream(RunRecordTarget record, RunRecords& records)
    : record_(absolute_target(std::move(record))),
      records_(records),
      queue_(std::make_shared<http::EventQueue>()) {}

void RunStream::publish(std::string event, Json data) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  queue_->push({std::move(event), data});
  if (record_.member) {
    records_.put_member(record_.path, *record_.member, std::move(data));
  } else {
    records_.put(record_.path, std::move(data));
  }
}

void RunStream::announce(std::string event, Json data) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  queue_->push({std::move(event), std::move(data)});
}

void RunStream::finish_with(std::string event, Json data) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (record_.member) {
      records_.put_member(record_.path, *record_.member, data);
    } else {
      records_.put(record_.path, data);
    }
  }
  records_.flush(record_.path);
  if (record_.member) records_.close_member(record_.path, *record_.member);
  queue_->push({std::move(event), std::move(data)});
  queue_->close();
}

void RunStream::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  records_.flush(record_.path);
  if (record_.member) records_.close_member(record_.path, *record_.member);
  queue_->close();
}

// ---- Event data ----

namespace {

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json run_event_data(const RunnerEvent& event, Json node_id, const std::string& run_id) {
  Json data = Json::object();
  data["input"] = event.inputs ? convert_unserializable_display(*event.inputs) : Json(nullptr);
  data["output"] = event.outputs ? convert_unserializable_display(*event.outputs) : Json(nullptr);
  data["node_id"] = std::move(node_id);
  data["create_time"] = optional_number(event.create_time);
  data["finish_time"] = optional_number(event.finish_time);
  data["node_status"] = event.task_status ? Json(std::string(*event.task_status)) : Json(nullptr);
  data["task_id"] = run_id;
  return data;
}

// ---- Failures ----

RunFailure describe_run_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WendralException& e) {
    std::string heading = e.error_code() + " " + e.error_head() + ": " + e.msg();
    std::string detail = e.traceback() ? heading + "\n" + *e.traceback() : heading;
    WendralException record = e.traceback()
                                  ? e
                                  : WendralException(e.error_code(), e.error_head(), e.msg(),
                                                     "WendralException: " + heading, e.link());
    return {std::move(record), true, e.msg(), std::move(detail)};
  } catch (const std::exception& e) {
    std::string detail = describe_exception(e);
    return {WendralException(error_codes::kUnknown, error_heads::kUnknownError, e.what(), detail),
            false, e.what(), detail};
  } catch (...) {
    return {WendralException(error_codes::kUnknown, error_heads::kUnknownError, "unknown error",
                             "unknown error"),
            false, "unknown error", "unknown error"};
  }
}

}  // namespace wendral
