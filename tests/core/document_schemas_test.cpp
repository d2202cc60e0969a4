#include "core/document_schemas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "infra/files.h"
#include "support/test_paths.h"

namespace wendral {
namespace {

const std::filesystem::path& schema_folder() {
  static const std::filesystem::path folder = test::source_dir() / "web" / "schemas";
  return folder;
}

// The editor's types are generated from these files: a record changed without them means the
// editor compiles against shapes the studio no longer reads.
TEST(DocumentSchemas, FilesSayWhatTheRecordsSay) {
  for (const auto& [name, schema] : test::document_schemas()) {
    SCOPED_TRACE(name);
    auto text = try_read_file(schema_folder() / name);
    ASSERT_TRUE(text.has_value()) << "missing; run build/tests/write_document_schemas web/schemas";
    EXPECT_EQ(*text, test::schema_file_text(schema))
        << "out of date; run build/tests/write_document_schemas web/schemas";
  }
}

TEST(DocumentSchemas, NoFileOfARecordThatIsGone) {
  std::set<std::string> known;
  for (const auto& [name, schema] : test::document_schemas()) known.insert(name);
  for (const auto& entry : std::filesystem::directory_iterator(schema_folder())) {
    EXPECT_TRUE(known.contains(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
}  // namespace wendral
