#include "infra/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "infra/files.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wendral-zip-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    // The destination sits two levels down, so an entry that steps out lands in `dir_`, where
    // the test looks for it.
    dest_ = dir_ / "work" / "unpacked";
    fs::create_directories(dest_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct RawEntry {
    std::string name;
    std::string content;
    bool link = false;
  };

  // An archive written entry by entry with libzip, names taken as they are.
  fs::path raw_archive(const std::vector<RawEntry>& entries) {
    fs::path path = dir_ / "raw.zip";
    fs::remove(path);
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    EXPECT_NE(zip, nullptr);
    for (const auto& entry : entries) {
      zip_source_t* src = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
      zip_int64_t index = zip_file_add(zip, entry.name.c_str(), src, ZIP_FL_ENC_RAW);
      EXPECT_GE(index, 0) << entry.name;
      if (entry.link) {
        zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
      }
    }
    EXPECT_EQ(zip_close(zip), 0);
    return path;
  }

  std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
      names.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return names;
  }

  fs::path dir_;
  fs::path dest_;
};

TEST_F(ZipArchiveTest, FolderRoundTripsWithEmptyFoldersAndContent) {
  fs::path source = dir_ / "source";
  fs::create_directories(source / "app" / "a1" / "v1");
  fs::create_directories(source / "workflow");  // empty: must survive as an entry of its own
  write_file_atomic(source / "app" / "a1" / "v1" / "automata.json", "{\"blocks\": {}}");
  std::string big(300000, 'x');
  write_file_atomic(source / "app" / "big.bin", big);
  fs::path archive = dir_ / "backup.zip";
  zip_folder(source, archive);

  unzip_into(archive, dest_);
  EXPECT_EQ(tree(dest_),
            (std::set<std::string>{"app/", "app/a1/", "app/a1/v1/", "app/a1/v1/automata.json",
                                   "app/big.bin", "workflow/"}));
  EXPECT_EQ(read_file(dest_ / "app" / "big.bin"), big);
  EXPECT_LT(fs::file_size(archive), big.size() / 10);   // deflated
  EXPECT_THROW(zip_folder(source, archive), ZipError);  // never overwrites an archive
}

TEST_F(ZipArchiveTest, HostileEntriesRefuseTheWholeArchiveBeforeWriting) {
  struct Case {
    const char* why;
    RawEntry bad;
  };
  const std::vector<Case> cases = {
      {"zip-slip", {"../../evil.txt", "x"}},
      {"zip-slip inside a folder", {"ok/../../../evil.txt", "x"}},
      {"absolute name", {(dir_ / "evil.txt").string(), "x"}},
      {"backslash separators", {"..\\..\\evil.txt", "x"}},
      {"symbolic link entry", {"link", "/etc/passwd", true}},
  };
  for (const auto& c : cases) {
    // A harmless entry first: refusing must happen before it is written.
    fs::path archive = raw_archive({{"first.txt", "fine"}, c.bad});
    EXPECT_THROW(unzip_into(archive, dest_), ZipError) << c.why;
    EXPECT_TRUE(fs::is_empty(dest_)) << c.why;
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt")) << c.why;
  }
}

// The uncompressed size of every entry, in its local and its central header, made to read
// `declared`: an archive that lies about what it holds.
std::string with_declared_size(std::string bytes, std::uint32_t declared) {
  auto patch = [&](const std::string& signature, std::size_t offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1))
      for (int i = 0; i < 4; ++i)
        bytes[at + offset + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  };
  patch(std::string("PK\x03\x04", 4), 22);
  patch(std::string("PK\x01\x02", 4), 24);
  return bytes;
}

TEST_F(ZipArchiveTest, BombsAndBrokenFilesFailCleanly) {
  // 20 MB of zeros deflate to a few kilobytes: the bytes written, not the archive's size, count.
  fs::path bomb = raw_archive({{"zeros.bin", std::string(20 << 20, '\0')}});
  EXPECT_LT(fs::file_size(bomb), 100000u);
  fs::path liar = dir_ / "liar.zip";
  write_file_atomic(liar, with_declared_size(read_file(bomb), 10));
  struct Case {
    const char* why;
    fs::path archive;
    UnzipLimits limits;
    const char* says;
    std::uint64_t most_written;
  };
  const std::vector<Case> cases = {
      // Its declared size is past the cap: refused before a byte is written.
      {"over the total", bomb, {.max_total_bytes = 1 << 20}, "declares more than 1 MB", 0},
      // Within the total, but it inflates a thousand times: refused once past the floor.
      {"bomb", bomb, {.ratio_floor_bytes = 2 << 20}, "an archive bomb", (2 << 20) + 65536},
      // Its headers say 10 bytes; the data is far more.
      {"lying sizes", liar, {}, "more than the 10 bytes it declares", 65536},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    try {
      unzip_into(c.archive, dest_, c.limits);
      ADD_FAILURE() << c.why << ": unpacked";
    } catch (const ZipError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.why << ": " << e.what();
    }
    std::uint64_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest_))
      if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, c.most_written) << c.why;
  }

  std::vector<RawEntry> many;
  for (int i = 0; i < 11; ++i) many.push_back({"f" + std::to_string(i), ""});
  EXPECT_THROW(unzip_into(raw_archive(many), dest_, {.max_entries = 10}), ZipError);

  fs::path plain = dir_ / "not.zip";
  write_file_atomic(plain, "just some text, not an archive");
  EXPECT_THROW(unzip_into(plain, dest_), ZipError);

  // Cut through the middle: the central directory is gone.
  fs::path whole = raw_archive({{"a.txt", std::string(50000, 'a')}, {"b.txt", "b"}});
  std::string bytes = read_file(whole);
  fs::path truncated = dir_ / "truncated.zip";
  write_file_atomic(truncated, bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(unzip_into(truncated, dest_), ZipError);
}

// Declared sizes past the destination's free space (with no smaller limit in the way) refuse the
// archive before a byte is written, and the message names the free space.
TEST_F(ZipArchiveTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  const std::uint64_t space = fs::space(dest_).available;
  constexpr std::uint32_t kDeclared = 0xF0000000;  // near the most a header without ZIP64 says
  std::vector<RawEntry> entries;
  for (std::uint64_t n = 0; n <= space / kDeclared + 1; ++n)
    entries.push_back({"part" + std::to_string(n), "abc"});
  fs::path huge = dir_ / "huge.zip";
  write_file_atomic(huge, with_declared_size(read_file(raw_archive(entries)), kDeclared));
  try {
    unzip_into(huge, dest_, {.max_total_bytes = UINT64_MAX});
    ADD_FAILURE() << "unpacked";
  } catch (const ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("declares more than the free space of"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(dest_));
}

}  // namespace
}  // namespace wendral
