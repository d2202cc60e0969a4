// SHA-256 digests (OpenSSL). Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wendral {

// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// The same for a file's bytes, read in chunks; throws std::runtime_error when unreadable.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace wendral
