// Moving a finished temporary file (an upload streamed to disk) to its place in the project
// tree, atomically: readers see the old file or the whole new one, never a part.
#pragma once

#include <filesystem>

namespace wendral {

// Moves `from` to `to`, creating `to`'s folders, with the file flushed to disk and readable as a
// file the studio wrote (mode 0644). On another file system the bytes are copied beside `to` and
// renamed into place, a piece at a time, so the file is never held in memory; `from` is removed.
// Throws std::runtime_error naming `to`.
void move_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace wendral
