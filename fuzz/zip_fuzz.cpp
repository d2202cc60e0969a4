// libFuzzer target for the ZIP reader: any bytes as an uploaded archive must unpack inside the
// destination or be refused with a ZipError, within the size and entry limits; nothing may land
// outside the destination. Build and run with scripts/fuzz.sh.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "infra/log.h"
#include "infra/zip_archive.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work() {
  static const fs::path folder =
      fs::temp_directory_path() / ("wendral-zip-fuzz-" + std::to_string(::getpid()));
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendral::set_log_level(wendral::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::remove_all(work());
  fs::create_directories(work() / "out");
  fs::path archive = work() / "upload.zip";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  wendral::UnzipLimits limits;
  limits.max_total_bytes = 1 << 20;
  limits.max_entries = 64;
  try {
    wendral::unzip_into(archive, work() / "out", limits);
  } catch (const wendral::ZipError&) {
  }
  // Only "out" and the archive may exist in the work folder.
  for (const auto& entry : fs::directory_iterator(work())) {
    std::string name = entry.path().filename().string();
    if (name != "out" && name != "upload.zip") __builtin_trap();
  }
  return 0;
}
