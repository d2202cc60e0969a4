// libFuzzer target for the streaming multipart reader: a body read whole and the same body read in
// pieces of sizes the input chooses must give the same parts or the same refusal, under the
// header and part caps. Build and run with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "infra/log.h"
#include "servers/http/multipart.h"

using namespace wendral::http;

namespace {

struct Outcome {
  std::optional<Refusal> refused;
  std::vector<FormPart> parts;
};

Outcome read_in_pieces(std::string_view body, std::size_t step) {
  MultipartReader::Limits limits;
  limits.max_part_head_bytes = 256;
  limits.max_parts = 16;
  MultipartReader reader("XyZ", std::filesystem::path(), limits);
  Outcome out;
  for (std::size_t at = 0; at < body.size() && !out.refused; at += step) {
    out.refused = reader.write(body.substr(at, step));
  }
  if (!out.refused) out.refused = reader.finish();
  if (!out.refused) out.parts = reader.take_parts();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendral::set_log_level(wendral::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 32;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = read_in_pieces(body, body.size() + 1);
  Outcome pieces = read_in_pieces(body, step);
  if (whole.refused.has_value() != pieces.refused.has_value()) __builtin_trap();
  if (whole.refused) {
    // A head larger than its cap may be seen at a different point; the status must agree.
    if (whole.refused->status != pieces.refused->status) __builtin_trap();
    return 0;
  }
  if (whole.parts.size() != pieces.parts.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.parts.size(); ++i) {
    const FormPart& a = whole.parts[i];
    const FormPart& b = pieces.parts[i];
    if (a.name != b.name || a.filename != b.filename || a.content != b.content ||
        a.content_type != b.content_type || a.size != a.content.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
