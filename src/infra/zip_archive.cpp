/*
 * Packs folders into ZIP files and unpacks untrusted ones with libzip. zip_folder walks the tree
 * with add_tree and writes the archive only when zip_close succeeds. unzip_into works in passes:
 * checked_entries validates every name, link flag and confined target and gathers the declared
 * sizes, then the declared total is checked against a Budget, and only then write_entry streams
 * each file, counting the real bytes against the same Budget and the ratio bound. Since validation
 * comes first, a bad name refuses the archive before any file appears.
 */
#include "infra/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/confine.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

std::string archive_error(zip_t* archive) {
  return zip_strerror(archive);
}

std::string open_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Entries are added depth first in directory order; a link is followed by the status calls.
void add_tree(zip_t* archive, const fs::path& folder, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = prefix + entry.path().filename().string();
    if (entry.is_directory()) {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
        throw ZipError("cannot add folder " + name + ": " + archive_error(archive));
      add_tree(archive, entry.path(), name + "/");
      continue;
    }
    // Offset 0 and length -1 take the file from its start to its end.
    zip_source_t* source = zip_source_file(archive, entry.path().c_str(), 0, -1);
    if (source == nullptr)
      throw ZipError("cannot read " + entry.path().string() + ": " + archive_error(archive));
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add leaves the source with the caller when it fails, so it is freed here.
      zip_source_free(source);
      throw ZipError("cannot add file " + name + ": " + archive_error(archive));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
}

// Stricter than confine_path's lexical rules: a leading "/" or an empty name must refuse the
// archive, not be read as relative.
bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  // Splits on "/" and rejects any component that is exactly "..": "a/../b" fails, while "..a" and
  // "a//b" pass; the `<=` lets the last component be tested, even an empty one after a trailing
  // slash.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  // For Unix entries the high 16 bits of the external attributes hold st_mode; entries from other
  // systems are never taken as links.
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

struct Entry {
  zip_uint64_t index;
  std::string name;
  fs::path target;
  bool folder;
  // Stays 0 when the archive gives no size, so write_entry then refuses the entry's first byte.
  std::uint64_t declared_size = 0;
  std::uint64_t compressed_size = 0;
};

std::string mb_text(std::uint64_t bytes) {
  // Rounds up: 1 byte gives "1 MB" and 1048577 bytes give "2 MB".
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// Bytes that may still be written below `destination` without filling its file system.
std::uint64_t free_bytes(const fs::path& destination) {
  struct statvfs info {};
  // When statvfs fails the space counts as unlimited, and only max_total_bytes caps the budget.
  if (::statvfs(destination.c_str(), &info) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::vector<Entry> checked_entries(zip_t* archive, const fs::path& destination,
                                   const UnzipLimits& limits) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw ZipError("cannot list the archive's entries");
  if (static_cast<std::uint64_t>(count) > limits.max_entries)
    throw ZipError("the archive holds " + std::to_string(count) + " entries, more than " +
                   std::to_string(limits.max_entries));
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw ZipError("entry " + std::to_string(i) + " has no readable name");
    std::string name = raw;
    if (!is_plain_entry_name(name))
      throw ZipError("entry '" + name + "' names a path outside the archive's folder");
    if (is_link_entry(archive, i)) throw ZipError("entry '" + name + "' is a symbolic link");
    auto target = confine_path(destination, name);
    if (!target) throw ZipError("entry '" + name + "' names a path outside the archive's folder");
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) != 0)
      throw ZipError("cannot read the sizes of entry '" + name + "'");
    // A name ending in "/" marks a folder entry; the name is non-empty here, so back() is valid.
    Entry entry{i, name, *target, name.back() == '/'};
    if (stat.valid & ZIP_STAT_SIZE) entry.declared_size = stat.size;
    if (stat.valid & ZIP_STAT_COMP_SIZE) entry.compressed_size = stat.comp_size;
    entries.push_back(std::move(entry));
  }
  return entries;
}

struct Budget {
  std::uint64_t written = 0;
  std::uint64_t cap = 0;  // the smaller of the limit and the free space
  bool by_space = false;
};

void write_entry(zip_t* archive, const Entry& entry, Budget& budget, const UnzipLimits& limits) {
  EntryPtr file(zip_fopen_index(archive, entry.index, 0));
  if (!file) throw ZipError("cannot open entry '" + entry.name + "': " + archive_error(archive));
  // Parents are made on demand, since folder entries need not come before their files.
  fs::create_directories(entry.target.parent_path());
  // O_NOFOLLOW makes open fail when the target's last component is a symbolic link, and O_TRUNC
  // replaces a file written by an earlier entry of the same name.
  int fd =
      ::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw ZipError("cannot write entry '" + entry.name + "'");
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  char buffer[65536];
  std::uint64_t given = 0;
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0)
      throw ZipError("entry '" + entry.name + "' is damaged: " + zip_file_strerror(file.get()));
    if (n == 0) return;
    given += static_cast<std::uint64_t>(n);
    budget.written += static_cast<std::uint64_t>(n);
    // All three checks run before the chunk is written, so a refused chunk never reaches the file.
    if (given > entry.declared_size)
      throw ZipError("entry '" + entry.name + "' holds more than the " +
                     std::to_string(entry.declared_size) + " bytes it declares");
    // Example with the defaults: an entry compressed to 1 MB is refused once it has given more
    // than 100 MB; the 10 MB floor spares small entries, and a compressed size of 0 counts as 1.
    if (given > limits.ratio_floor_bytes &&
        static_cast<double>(given) >
            limits.max_ratio * static_cast<double>(std::max<std::uint64_t>(entry.compressed_size, 1)))
      throw ZipError("entry '" + entry.name + "' inflates more than " +
                     std::to_string(static_cast<long long>(limits.max_ratio)) +
                     " times its compressed size (an archive bomb)");
    if (budget.written > budget.cap)
      throw ZipError(budget.by_space
                         ? "the archive unpacks to more than the free space of " +
                               mb_text(budget.cap)
                         : "the archive unpacks to more than " + mb_text(budget.cap));
    // write may take fewer bytes than asked, so the loop continues until the whole chunk is on
    // disk.
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) throw ZipError("cannot write entry '" + entry.name + "'");
      done += w;
    }
  }
}

}  // namespace

void zip_folder(const fs::path& folder, const fs::path& archive) {
  int code = 0;
  // ZIP_EXCL makes the open fail when `archive` already exists.
  ArchivePtr zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
  if (!zip) throw ZipError("cannot create " + archive.string() + ": " + open_error(code));
  add_tree(zip.get(), folder, "");
  if (zip_close(zip.get()) != 0)
    throw ZipError("cannot write " + archive.string() + ": " + archive_error(zip.get()));
  // When zip_close fails the handle stays open, so the throw above leaves the deleter to discard
  // it.
  zip.release();  // zip_close freed it
}

void unzip_into(const fs::path& archive, const fs::path& destination, const UnzipLimits& limits) {
  int code = 0;
  ArchivePtr zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!zip) throw ZipError("not a readable ZIP archive: " + open_error(code));
  std::vector<Entry> entries = checked_entries(zip.get(), destination, limits);
  Budget budget{0, limits.max_total_bytes, false};
  if (limits.check_free_space) {
    std::uint64_t space = free_bytes(destination);
    // The smaller of the limit and the free space wins, and by_space picks the wording of the
    // later errors.
    if (space < budget.cap) budget = {0, space, true};
  }
  std::uint64_t declared = 0;
  for (const Entry& entry : entries) {
    // Summing stops at the first entry that pushes the declared total past the cap, before any
    // byte is written.
    declared += entry.declared_size;
    if (declared > budget.cap)
      throw ZipError(budget.by_space
                         ? "the archive declares more than the free space of " + mb_text(budget.cap)
                         : "the archive declares more than " + mb_text(budget.cap));
  }
  for (const Entry& entry : entries) {
    if (entry.folder) {
      fs::create_directories(entry.target);
      continue;
    }
    write_entry(zip.get(), entry, budget, limits);
  }
}

}  // namespace wendral
