// Writes the document records' schema files into the folder given (see document_schemas.h).
#include <cstdio>
#include <exception>
#include <filesystem>

#include "core/document_schemas.h"
#include "infra/files.h"

int main(int argc, char** argv) {
  // Exactly one argument, the target folder, is accepted; any other count prints the usage line
  // and exits with 2, apart from the 1 used when writing fails.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    for (const auto& [name, schema] : wendral::test::document_schemas()) {
      // Each schema is written as text to a file named by its map key inside the folder; the first
      // exception ends the loop, so later schemas are not written.
      wendral::write_file_atomic(folder / name, wendral::test::schema_file_text(schema));
    }
  } catch (const std::exception& e) {
    // Any std::exception from building a path or writing a file is reported by its message and
    // becomes exit status 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
