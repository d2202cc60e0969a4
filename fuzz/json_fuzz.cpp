// libFuzzer target for the JSON reader: any text either fails to parse or gives a value whose
// text form reads back to the same value. Build and run with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infra/json.h"
#include "infra/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendral::set_log_level(wendral::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = wendral::try_parse_json(text);
  if (!value) return 0;
  std::string written = wendral::dumps(*value);
  auto again = wendral::try_parse_json(written);
  if (!again) __builtin_trap();
  if (wendral::dumps(*again) != written) __builtin_trap();
  return 0;
}
