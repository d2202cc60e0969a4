// Confinement of paths that come from requests and documents: item ids, version names, upload
// names, file names and local media texts. One rule for the whole studio: a name stays inside the
// folder it is meant for, judged by where it really lands once every link is followed, and the
// files that hold keys (settings.json, .env, hidden files) are never read to be served or sent
// away. Plain functions over the file system; any thread may call them.
#pragma once

#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace wendral {

// Longest name of one folder entry, and of a whole path, that the file systems we run on take.
inline constexpr std::size_t kMaxNameBytes = NAME_MAX;
inline constexpr std::size_t kMaxPathBytes = PATH_MAX;

// True when `name` can name one entry of a folder: not empty, not "." or "..", no "/", "\" or
// NUL, at most kMaxNameBytes long. Such a name can neither be absolute nor step out lexically.
bool is_path_component(std::string_view name);

// is_path_component(name), and `name` holds no ".." anywhere ("....", ".. ", "a..b"): the rule
// for the names of ComfyUI workflow folders and their files, which refuse any value with "..".
bool is_dotless_component(std::string_view name);

// The real location of `relative` below `root`, or empty when it is refused. `relative` is a path
// with "/" between its components; empty components and "." are ignored, and it is refused when
// it is empty (it would name `root` itself: no caller stores anything in its root), absolute,
// holds "..", a backslash or a NUL, has a component longer than kMaxNameBytes or is longer than
// kMaxPathBytes, or when its real location (links of the existing part followed) is not strictly
// below the real `root`. `root` must exist. The result is absolute and free of links as far as it
// exists; the rest need not exist yet. No text is decoded here: a percent sign is a character.
std::optional<std::filesystem::path> confine_path(const std::filesystem::path& root,
                                                  std::string_view relative);

// confine_path for a single component: empty unless is_path_component(name).
std::optional<std::filesystem::path> confine_component(const std::filesystem::path& root,
                                                       std::string_view name);

// True when `path` (existing or not), with every link followed, lies strictly below `root`.
bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The real location of the local file that `text` names when the studio may read it in order to
// serve it or send it to another machine; empty otherwise. The working directory is the data
// directory: `text` (relative to it, or absolute) must name an existing regular file whose real
// location lies inside it, that is not the data directory's settings.json, that has no hidden
// component (".env", ".settings.json.tmp...", anything below a hidden folder) in `text` or in its
// real location, and `text` must hold no NUL. A hard link cannot be told apart from the file it
// links: a file that is the data directory's settings.json or .env (same device and inode), or
// that has more than one link, is refused too.
std::optional<std::filesystem::path> usable_local_file(std::string_view text);

}  // namespace wendral
