// ZIP archives of whole folders: packing a folder into an archive on disk, and unpacking an
// untrusted archive into a folder of its own. Unpacking treats the archive as hostile: every entry
// must land strictly inside the destination, links are refused, and the entry count and the bytes
// actually written are bounded, so an archive bomb or a truncated file fails with ZipError and
// never escapes its folder. Plain functions; any thread may call them on distinct paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace wendral {

// A refused or unreadable archive; the message names the archive or the entry at fault.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the archive `archive` (which must not exist) holding everything below `folder`: entry
// names relative to it with "/" between components, folders as entries of their own, files
// deflated. Links are followed (the archive holds what they point to). Throws ZipError.
void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive);

struct UnzipLimits {
  std::size_t max_entries = 200000;
  std::uint64_t max_total_bytes = std::uint64_t{8} << 30;
  // An entry that has written more than `ratio_floor_bytes` and more than `max_ratio` times its
  // compressed size is a bomb.
  double max_ratio = 100;
  std::uint64_t ratio_floor_bytes = std::uint64_t{10} << 20;
  // Refuse what would not fit in the destination's free space.
  bool check_free_space = true;
};

// Unpacks `archive` into `destination` (an existing folder). Before anything is written, every
// entry name is checked: an absolute name, a ".." component, a backslash or NUL, or a link entry
// refuses the whole archive, as does a count above limits.max_entries, or declared sizes that add
// up to more than limits.max_total_bytes or the free space. While writing, what each entry
// really gives is counted (the sizes an archive declares may lie): an entry that gives more than
// it declares, or passes the ratio bound, and a total past limits.max_total_bytes or the free
// space at the start, refuse the archive. The archive is read from its file as it is unpacked,
// never whole into memory. Throws ZipError; what was already written stays in `destination` for
// the caller to remove with it.
void unzip_into(const std::filesystem::path& archive, const std::filesystem::path& destination,
                const UnzipLimits& limits = {});

}  // namespace wendral
