#include "servers/listing_cache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace wendral {

namespace fs = std::filesystem;

namespace {

constexpr int kSettleTries = 50;
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

int open_inotify(bool watch) {
  return watch ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
}

}  // namespace

ListingCache::ListingCache(ListingCacheOptions options)
    : fd_(open_inotify(options.watch)), max_roots_(std::max<std::size_t>(1, options.max_roots)) {}

ListingCache::~ListingCache() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ListingCache::list(const fs::path& root, const Build& build) {
  const std::string key = root.native();
  bool settled = settle();
  std::shared_ptr<const std::string> cached;
  std::uint64_t changes_before = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!roots_.contains(key) && roots_.size() >= max_roots_) forget_all();
    Root& state = roots_[key];
    if (settled) cached = state.text;
    changes_before = state.changes;
    generation = generation_;
  }
  if (cached) return *cached;

  bool watched = watching();
  std::set<fs::path> folders;  // watched by this build
  std::string text = build(root, [&](const fs::path& folder) {
    if (watched) watched = watch(key, folder, folders);
  });
  if (watched && settle()) {
    std::lock_guard lock(mutex_);
    auto it = roots_.find(key);
    if (generation == generation_ && it != roots_.end() && it->second.changes == changes_before)
      it->second.text = std::make_shared<const std::string>(text);
  }
  return text;
}

// Reads and applies the queued events. True when this proves every change completed before the
// call is applied: the queue read empty while no other reader held unapplied events (a reader
// announces itself before reading and leaves only after applying what it read). The queue is read
// outside the lock, so hits do not line up behind it.
bool ListingCache::settle() {
  if (fd_ < 0) return false;
  alignas(inotify_event) char buffer[16384];
  for (int attempt = 0; attempt < kSettleTries; ++attempt) {
    readers_.fetch_add(1);
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex_);
      apply(buffer, static_cast<std::size_t>(n));
    }
    bool alone = readers_.load() == 1;
    readers_.fetch_sub(1);
    if (alone) return true;
    std::this_thread::yield();
  }
  return false;
}

// REQUIRES: mutex_ held.
void ListingCache::apply(const char* buffer, std::size_t size) {
  for (const char* at = buffer; at < buffer + size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(at);
    at += sizeof(inotify_event) + event->len;
    if (event->mask & IN_Q_OVERFLOW) {
      for (auto& [key, state] : roots_) invalidate(state);
      continue;
    }
    auto it = watchers_.find(event->wd);
    if (it == watchers_.end()) continue;
    for (const std::string& key : it->second)
      if (auto root = roots_.find(key); root != roots_.end()) invalidate(root->second);
    if (event->mask & IN_IGNORED) watchers_.erase(it);
  }
}

void ListingCache::invalidate(Root& state) {
  state.text.reset();
  ++state.changes;
}

// Adds a watch on `folder` for the root `key`; false when a change of it could go unseen. A
// folder that does not exist is fine when its parent is watched, which sees it appear.
bool ListingCache::watch(const std::string& key, const fs::path& folder,
                         std::set<fs::path>& folders) {
  int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return errno == ENOENT && folders.contains(folder.parent_path());
  std::lock_guard lock(mutex_);
  watchers_[wd].insert(key);
  folders.insert(folder);
  return true;
}

// REQUIRES: mutex_ held.
void ListingCache::forget_all() {
  for (const auto& [wd, keys] : watchers_) ::inotify_rm_watch(fd_, wd);
  watchers_.clear();
  roots_.clear();
  ++generation_;  // listings being built lost their watches: they must not be kept
}

}  // namespace wendral
