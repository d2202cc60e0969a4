#include "infra/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "infra/hash.h"
#include "infra/uuid.h"

namespace wendral {
namespace {

fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("wendral_files_" + uuid4_hex());
  fs::create_directories(dir);
  return dir;
}

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporaries) {
  fs::path dir = temp_dir();
  fs::path file = dir / "sub" / "a.json";
  write_json_file(file, Json{{"x", 1}}, DumpOptions{.indent = 2});
  write_json_file(file, Json{{"x", 2}}, DumpOptions{.indent = 2});
  EXPECT_EQ(read_file(file), "{\n  \"x\": 2\n}");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "sub")) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(read_json_file(dir / "missing.json"), std::runtime_error);
  fs::remove_all(dir);
}

TEST(Files, FileLockSerialisesWriters) {
  fs::path dir = temp_dir();
  fs::path counter_file = dir / "counter";
  write_file_atomic(counter_file, "0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        FileLock lock(counter_file);
        int n = std::stoi(read_file(counter_file));
        write_file_atomic(counter_file, std::to_string(n + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(counter_file), "100");
  EXPECT_TRUE(fs::exists(dir / "counter.lock"));
  fs::remove_all(dir);
}

TEST(Files, LockWithTimeoutGivesUp) {
  fs::path dir = temp_dir();
  FileLock held(dir / "x");
  std::atomic<bool> timed_out{false};
  std::thread other([&] {
    try {
      FileLock again(dir / "x", std::chrono::milliseconds(50));
    } catch (const std::runtime_error&) {
      timed_out = true;
    }
  });
  other.join();
  EXPECT_TRUE(timed_out);
  fs::remove_all(dir);
}

TEST(Hash, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, Forms) {
  std::string v1 = uuid1_text();
  EXPECT_EQ(v1.size(), 36u);
  EXPECT_EQ(v1[14], '1');
  std::string v4 = uuid4_hex();
  EXPECT_EQ(v4.size(), 32u);
  EXPECT_EQ(v4.find('-'), std::string::npos);
  EXPECT_EQ(v4[12], '4');
  EXPECT_NE(uuid4_hex(), v4);
}

}  // namespace
}  // namespace wendral
