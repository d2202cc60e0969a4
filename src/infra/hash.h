// SHA-256 digests (OpenSSL). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace wendral {

// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace wendral
