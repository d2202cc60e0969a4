// Where a test program finds the source tree and the build folder it was built from.
// The two paths are compiled into one small source of their own, so that the test sources and
// their precompiled headers do not depend on where the checkout lives (ccache reuses them).
#pragma once

#include <filesystem>

namespace wendral::test {

const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace wendral::test
