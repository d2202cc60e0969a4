// The caches behind the item listings: a listing is kept until a folder it read changes, every
// completed change shows in the next listing at once, and what cannot be watched is built afresh.
#include "servers/listing_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/files.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A listing shaped like the item list: each entry of the root with the files of its "latest"
// folder and their contents, naming each folder before reading it. Counts its builds.
class CountingBuild {
 public:
  std::string operator()(const fs::path& root, const ListingCache::BeforeReading& before_reading) {
    ++builds;
    before_reading(root);
    if (tolerate_missing_root && !fs::exists(root)) return "";
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(root)) {
      std::string line = entry.path().filename().string();
      fs::path latest = entry.path() / "latest";
      before_reading(entry.path());
      before_reading(latest);
      if (fs::is_directory(latest)) {
        for (const auto& file : fs::directory_iterator(latest)) {
          if (!file.is_regular_file()) continue;
          line += " " + file.path().filename().string() + "=" + read_file(file.path());
        }
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    if (after_reading) after_reading();
    return text;
  }

  // The listing as it is on disk now, bypassing any cache.
  std::string fresh(const fs::path& root) {
    CountingBuild uncounted;
    uncounted.tolerate_missing_root = tolerate_missing_root;
    return uncounted(root, [](const fs::path&) {});
  }

  std::atomic<int> builds{0};
  bool tolerate_missing_root = false;
  std::function<void()> after_reading;  // runs after the build has read everything
};

class ListingCacheTest : public testing::TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    root_ = dir() / "items";
    make_items();
  }

  // Item a with a file and an empty folder in its latest folder; item b with an empty latest.
  void make_items() {
    fs::remove_all(root_);
    write_text(root_ / "a" / "latest" / "meta.txt", "one");
    fs::create_directories(root_ / "a" / "latest" / "deep");
    fs::create_directories(root_ / "b" / "latest");
  }

  std::string list(ListingCache& cache, const fs::path& root) {
    return cache.list(root, std::ref(build_));
  }

  fs::path root_;
  CountingBuild build_;
};

TEST_F(ListingCacheTest, AListingIsKeptUntilAFolderItReadChanges) {
  struct Case {
    const char* change;
    std::function<void(const fs::path& root)> make;
    bool drops;
  };
  const std::vector<Case> cases = {
      {"an item created in the root", [](auto& r) { fs::create_directories(r / "c"); }, true},
      {"an item renamed", [](auto& r) { fs::rename(r / "a", r / "z"); }, true},
      {"an item deleted", [](auto& r) { fs::remove_all(r / "b"); }, true},
      {"a file written in place inside latest",
       [](auto& r) { std::ofstream(r / "a" / "latest" / "meta.txt") << "two"; }, true},
      {"a file renamed over inside latest",
       [](auto& r) { write_file_atomic(r / "a" / "latest" / "meta.txt", "three"); }, true},
      {"a file added to an empty latest",
       [](auto& r) { write_text(r / "b" / "latest" / "meta.txt", "new"); }, true},
      {"a latest folder removed", [](auto& r) { fs::remove_all(r / "b" / "latest"); }, true},
      {"a file in the item folder beside latest",
       [](auto& r) { write_text(r / "a" / "notes.txt", "x"); }, true},
      {"a file outside the root", [](auto& r) { write_text(r.parent_path() / "other.txt", "x"); },
       false},
      {"a file in a folder below latest",
       [](auto& r) { write_text(r / "a" / "latest" / "deep" / "y.txt", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    make_items();
    ListingCache cache;
    ASSERT_TRUE(cache.watching());
    build_.builds = 0;
    std::string before = list(cache, root_);
    EXPECT_EQ(list(cache, root_), before);
    EXPECT_EQ(build_.builds, 1);

    c.make(root_);
    // No waiting: the change completed before the call, so the call must see it.
    std::string after = list(cache, root_);
    EXPECT_EQ(after, build_.fresh(root_));
    EXPECT_EQ(build_.builds, c.drops ? 2 : 1);
    list(cache, root_);
    EXPECT_EQ(build_.builds, c.drops ? 2 : 1);  // kept again after the rebuild
  }
}

TEST_F(ListingCacheTest, AFolderMadeAfterTheListingIsWatchedByTheNextBuild) {
  ListingCache cache;
  fs::remove_all(root_ / "b" / "latest");
  list(cache, root_);
  fs::create_directories(root_ / "b" / "latest");  // seen by the item folder's watch
  list(cache, root_);
  EXPECT_EQ(build_.builds, 2);
  write_text(root_ / "b" / "latest" / "meta.txt", "filled");
  EXPECT_EQ(list(cache, root_), build_.fresh(root_));
  EXPECT_EQ(build_.builds, 3);
}

TEST_F(ListingCacheTest, WithoutWatchingEveryListingIsBuiltAfresh) {
  ListingCache cache({.watch = false});
  EXPECT_FALSE(cache.watching());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list(cache, root_), build_.fresh(root_));
  EXPECT_EQ(build_.builds, 3);
}

TEST_F(ListingCacheTest, AListingThatACompletedChangeMayMissIsNotKept) {
  ListingCache cache;
  // A change lands while the build runs, after it read the folder: its text is already old.
  build_.after_reading = [&] {
    build_.after_reading = nullptr;
    write_text(root_ / "a" / "latest" / "meta.txt", "during");
  };
  std::string old = list(cache, root_);
  EXPECT_NE(old, build_.fresh(root_));
  EXPECT_EQ(list(cache, root_), build_.fresh(root_));
  EXPECT_EQ(build_.builds, 2);

  // A root that does not exist cannot be watched for its appearance.
  build_.tolerate_missing_root = true;
  fs::path missing = dir() / "not-yet";
  EXPECT_EQ(list(cache, missing), "");
  write_text(missing / "c" / "latest" / "meta.txt", "here");
  EXPECT_EQ(list(cache, missing), "c meta.txt=here\n");

  // A build that fails keeps nothing.
  ListingCache other;
  int before = build_.builds;
  auto failing = [&](const fs::path& root,
                     const ListingCache::BeforeReading& before_reading) -> std::string {
    before_reading(root);
    throw std::runtime_error("unreadable metadata");
  };
  EXPECT_THROW(other.list(root_, failing), std::runtime_error);
  EXPECT_EQ(list(other, root_), build_.fresh(root_));
  EXPECT_EQ(build_.builds, before + 1);
}

TEST_F(ListingCacheTest, RootsBeyondTheBoundAreForgottenAndNeverServedStale) {
  ListingCache cache({.max_roots = 2});
  std::vector<fs::path> roots = {dir() / "r0", dir() / "r1", dir() / "r2"};
  for (const auto& root : roots) write_text(root / "x" / "latest" / "meta.txt", "v0");
  for (const auto& root : roots) list(cache, root);  // the third forgets the first two
  EXPECT_EQ(build_.builds, 3);
  for (const auto& root : roots) write_text(root / "x" / "latest" / "meta.txt", "v1");
  for (const auto& root : roots) EXPECT_EQ(list(cache, root), "x meta.txt=v1\n");
  int builds = build_.builds;
  list(cache, roots[2]);  // still kept after the two rebuilds
  EXPECT_EQ(build_.builds, builds);
}

TEST_F(ListingCacheTest, EveryCompletedChangeShowsWhileOthersListSideBySide) {
  ListingCache cache;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) list(cache, root_);
    });
  }
  for (int i = 0; i < 100; ++i) {
    std::string name = "item" + std::to_string(i);
    fs::create_directories(root_ / name);
    std::string listing = list(cache, root_);
    ASSERT_NE(listing.find(name + "\n"), std::string::npos) << "iteration " << i;
  }
  done = true;
  for (auto& reader : readers) reader.join();
}

TEST(StampedCache, AValueHoldsOnlyForTheStampsItWasPutWith) {
  auto stamp = [](ino_t ino, time_t mtime) {
    FileStamp s;
    s.ino = ino;
    s.mtime.tv_sec = mtime;
    return s;
  };
  StampedCache<std::string> cache;
  cache.put("a/metadata.json", {stamp(1, 10), stamp(2, 10)}, "parsed");
  EXPECT_EQ(cache.find("a/metadata.json", {stamp(1, 10), stamp(2, 10)}), "parsed");
  EXPECT_FALSE(cache.find("a/metadata.json", {stamp(1, 11), stamp(2, 10)}));  // saved again
  EXPECT_FALSE(cache.find("a/metadata.json", {stamp(3, 10), stamp(2, 10)}));  // renamed over
  EXPECT_FALSE(cache.find("a/metadata.json", {stamp(1, 10)}));  // metadata.json removed
  EXPECT_FALSE(cache.find("b/metadata.json", {stamp(1, 10), stamp(2, 10)}));
}

}  // namespace
}  // namespace wendral
