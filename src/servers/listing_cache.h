// The caches behind the item listings, the editor's most frequent call. A ListingCache keeps the
// finished listing of each root folder until inotify reports a change in a folder the listing
// read; a StampedCache keeps a value computed from one file (an item's parsed metadata, its
// listing entry) while the file's stat stamps are unchanged, so a listing rebuilt after a change
// re-reads only the items that changed.
// Both have internal synchronization: any thread may call any member.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendral {

// A stat result's identity: saves replace a file by renaming a new one over it, so equal
// (device, inode, size, change and modification times) mean equal content.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// A bounded map from a key (a file's path) to a value computed from files, valid while their
// stamps are what they were when the value was put. Beyond `kMaxEntries` keys it starts afresh.
template <class Value>
class StampedCache {
 public:
  static constexpr std::size_t kMaxEntries = 20000;

  // The value put under `key` with exactly these stamps; empty otherwise.
  std::optional<Value> find(const std::string& key, const std::vector<FileStamp>& stamps) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.first != stamps) return std::nullopt;
    return it->second.second;
  }

  void put(const std::string& key, std::vector<FileStamp> stamps, Value value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_[key] = {std::move(stamps), std::move(value)};
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::pair<std::vector<FileStamp>, Value>> entries_;
};

struct ListingCacheOptions {
  // Off: nothing is kept and every listing is built afresh, as when inotify is not available.
  bool watch = true;
  // Roots kept at once (cloud users come and go); one more and every root and watch is
  // forgotten.
  std::size_t max_roots = 64;
};

// Finished listings per root folder. A listing is built by the caller's function, which names
// every folder it reads before reading it; the cache watches those folders and drops the root's
// listing on any change in one of them. The kernel queues an event during the system call that
// makes a change, and a cached listing is only given after reading the queue empty with no other
// reader holding events it has not applied yet, so an answer is never older than the last change
// completed before the call. When a folder cannot be watched (no inotify, the watch limit) the
// listing is built afresh each time. Builds run outside the lock: hits never wait for a build,
// and builds of the same root may run side by side.
class ListingCache {
 public:
  // Called by a build with each folder whose change must drop the listing, before reading it.
  using BeforeReading = std::function<void(const std::filesystem::path& folder)>;
  // Builds the listing of `root`.
  using Build = std::function<std::string(const std::filesystem::path& root, const BeforeReading&)>;

  explicit ListingCache(ListingCacheOptions options = {});
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The listing of `root`: the kept one when nothing it read has changed since it was built,
  // else `build`'s, which is kept when no change arrived while it ran. An exception of `build`
  // passes to the caller and nothing is kept.
  std::string list(const std::filesystem::path& root, const Build& build);

  // False when listings are never kept (watching switched off, or no inotify instance).
  bool watching() const { return fd_ >= 0; }

 private:
  struct Root {
    std::shared_ptr<const std::string> text;
    std::uint64_t changes = 0;
  };

  bool settle();
  void apply(const char* buffer, std::size_t size);
  bool watch(const std::string& key, const std::filesystem::path& folder,
             std::set<std::filesystem::path>& folders);
  void forget_all();
  static void invalidate(Root& state);

  const int fd_;
  const std::size_t max_roots_;
  std::atomic<int> readers_{0};
  std::mutex mutex_;
  std::uint64_t generation_ = 0;                             // guarded by mutex_
  std::unordered_map<std::string, Root> roots_;              // guarded by mutex_
  std::unordered_map<int, std::set<std::string>> watchers_;  // guarded by mutex_
};

}  // namespace wendral
