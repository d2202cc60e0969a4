/*
 * Return the source and build folders compiled in as macros, each built once on first call.
 */
#include "support/test_paths.h"

namespace wendral::test {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = WENDRAL_SOURCE_DIR;
  return dir;
}

const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir = WENDRAL_BINARY_DIR;
  return dir;
}

}  // namespace wendral::test
