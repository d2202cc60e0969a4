// A fresh folder in the system's temporary directory that a request works in and that is removed,
// with everything in it, when its owner lets go of it, however the request ended. One owner at a
// time; hand it to a response (keep_until_sent) to keep it until a streamed file has gone out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace wendral {

class ScratchFolder {
 public:
  // Creates <temp dir>/<prefix><random uuid>_<pid>_<unique suffix>. Throws std::runtime_error.
  explicit ScratchFolder(const std::string& prefix);
  // The same below `parent` (created when missing) in place of the system's temporary directory.
  ScratchFolder(const std::string& prefix, const std::filesystem::path& parent);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the folders of the temporary directory whose name begins with `prefix` and whose
  // owning process is gone (a process that ended mid-stream, a restart); a live owner's folder is
  // never touched. Returns how many went. For the start of the service.
  static std::size_t remove_abandoned(const std::string& prefix);
  static std::size_t remove_abandoned(const std::string& prefix,
                                      const std::filesystem::path& parent);

 private:
  std::filesystem::path path_;
};

}  // namespace wendral
