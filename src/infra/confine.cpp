#include "infra/confine.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>

namespace wendral {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kEnvFile = ".env";
// Links followed while resolving one path before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

using Parts = std::deque<std::string>;

// The components of `text` between "/" separators, empty ones dropped.
Parts split_components(std::string_view text) {
  Parts parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The components of a relative path from a request, or empty when it is refused before the file
// system is asked anything. "." components are dropped: they do not move.
std::optional<Parts> lexical_components(std::string_view relative) {
  if (relative.size() > kMaxPathBytes) return std::nullopt;
  if (relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  if (relative.starts_with('/')) return std::nullopt;
  Parts parts;
  for (std::string& part : split_components(relative)) {
    if (part == ".") continue;
    if (part == ".." || part.size() > kMaxNameBytes) return std::nullopt;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Where `start` (a real, absolute folder) followed by `parts` really is, every link on the way
// followed by hand. A link whose target does not exist still counts by where it points, so a
// dangling link out of a folder cannot be used to create something outside. The part that does
// not exist is joined as it is. Empty when the file system cannot tell (no permission, a loop).
std::optional<fs::path> resolve(fs::path current, Parts parts) {
  int hops = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      // Nothing below a missing entry exists, so the rest is exact once written plainly.
      for (const std::string& rest : parts) next /= rest;
      return next.lexically_normal();
    }
    if (!S_ISLNK(info.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) current = "/";
    Parts expanded = split_components(target.native());
    parts.insert(parts.begin(), expanded.begin(), expanded.end());
  }
  return current;
}

// True when `path` has every component of `root` and at least one more.
bool strictly_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

std::optional<fs::path> real_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// Where `path` really is: relative paths start at the real working directory.
std::optional<fs::path> resolve_any(const fs::path& path) {
  std::optional<fs::path> start = path.is_absolute() ? fs::path("/") : real_folder(".");
  if (!start) return std::nullopt;
  return resolve(*start, split_components(path.native()));
}

bool is_hidden(std::string_view component) {
  return component.size() > 1 && component.front() == '.' && component != "..";
}

}  // namespace

bool is_path_component(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_dotless_component(std::string_view name) {
  return is_path_component(name) && name.find("..") == std::string_view::npos;
}

std::optional<fs::path> confine_path(const fs::path& root, std::string_view relative) {
  std::optional<Parts> parts = lexical_components(relative);
  if (!parts) return std::nullopt;
  std::optional<fs::path> real_root = real_folder(root);
  if (!real_root) return std::nullopt;
  std::optional<fs::path> real = resolve(*real_root, std::move(*parts));
  if (!real || !strictly_below(*real_root, *real)) return std::nullopt;
  return real;
}

std::optional<fs::path> confine_component(const fs::path& root, std::string_view name) {
  if (!is_path_component(name)) return std::nullopt;
  return confine_path(root, name);
}

bool lies_inside(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> real_root = real_folder(root);
  if (!real_root) return false;
  std::optional<fs::path> real = resolve_any(path);
  return real && strictly_below(*real_root, *real);
}

std::optional<fs::path> usable_local_file(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<fs::path> data_dir = real_folder(".");
  if (!data_dir) return std::nullopt;
  // The name as given may not be hidden either (a link ".x.png" to a plain file). Only the part
  // below the data directory counts: the default one lives in ~/.local/share.
  const fs::path given(text);
  for (const fs::path& part : given.is_absolute() ? given.lexically_relative(*data_dir) : given) {
    if (is_hidden(part.native())) return std::nullopt;
  }
  std::optional<fs::path> real = resolve_any(given);
  if (!real || !strictly_below(*data_dir, *real)) return std::nullopt;

  fs::path inside = real->lexically_relative(*data_dir);
  if (inside == kSettingsFile) return std::nullopt;
  for (const fs::path& part : inside) {
    if (is_hidden(part.native())) return std::nullopt;
  }
  struct stat info {};
  if (::lstat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A hard link is the same file under another name, and no rule on names sees through it: the
  // key files are refused by identity, and any file with a second name is refused, since that
  // name may be one of them or lie outside the data directory.
  if (info.st_nlink > 1) return std::nullopt;
  for (std::string_view keys : {kSettingsFile, kEnvFile}) {
    struct stat key_info {};
    const fs::path key_file = *data_dir / keys;
    if (::stat(key_file.c_str(), &key_info) == 0 && key_info.st_dev == info.st_dev &&
        key_info.st_ino == info.st_ino)
      return std::nullopt;
  }
  return real;
}

}  // namespace wendral
