// UUIDs (libuuid): time-based ids for workflows and apps, random ids for ComfyUI workflows.
#pragma once

#include <string>

namespace wendral {

// A version 1 (time-based) UUID in its 36-character hyphenated lower-case form.
std::string uuid1_text();

// A version 4 (random) UUID in its 36-character hyphenated lower-case form.
std::string uuid4_text();

// A version 4 (random) UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid4_hex();

}  // namespace wendral
