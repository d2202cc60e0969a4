// App export and import: one stored version of an app becomes a single self-contained document
// (the app with its ComfyUI tasks naming bundles by id, the workflows and ComfyUI bundles it uses,
// their merged dependencies, the editor layout, metadata, and the user's environment values
// enciphered under the platform's public key), and such a document becomes a new app.
// Both endpoints resolve their folders per request, so a cloud user works in a root of its own;
// app ids and version names are single path components (anything else is refused with 400).
//
// Threads: handlers run on any server thread and share only the export key, which is read once
// at registration and never changes. An export's uploads run on a pool of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/settings_registry.h"
#include "servers/http/router.h"

namespace wendral {

// Where the export key lives, relative to the working directory.
inline constexpr const char* kExportKeyPath = "assets/public_key.pem";

// An RSA public key under which environment values are enciphered with RSA-OAEP (SHA-256 as the
// hash and for MGF1, no label). Immutable; copies share the key, and any thread may encipher.
class ExportKey {
 public:
  // Reads a PEM public key file. Throws std::runtime_error naming the file when it is missing,
  // unreadable, not a PEM public key, or not an RSA key.
  static ExportKey read(const std::filesystem::path& pem_file);
  // The same for PEM text; `source` names it in errors.
  static ExportKey parse(std::string_view pem, const std::string& source);

  // The modulus length in bytes: a ciphertext has this many bytes.
  std::size_t modulus_bytes() const { return modulus_bytes_; }
  // The longest text OAEP with SHA-256 takes under this key: modulus_bytes() - 66.
  std::size_t max_text_bytes() const;

  // The ciphertext of `text` (its bytes as given, UTF-8) in lower-case hexadecimal; random
  // padding makes every call differ. Throws std::length_error when `text` is longer than
  // max_text_bytes() (the message gives lengths, never the text), std::runtime_error when
  // OpenSSL fails.
  std::string encipher(std::string_view text) const;

 private:
  ExportKey() = default;
  std::shared_ptr<void> key_;  // an EVP_PKEY, kept out of this header
  std::size_t modulus_bytes_ = 0;
};

// Environment entries an export never carries, enciphered or not.
inline constexpr const char* kWithheldEnvs[] = {
    settings::kBrannicApiKey.name(), settings::kOpenaiApiKey.name(), settings::kComfyuiApi.name(),
    settings::kHttpProxy.name(), settings::kHttpsProxy.name()};

// The "envs" of an export: every entry of `envs` (settings.json's object) but the withheld ones,
// each value's environment text enciphered under `key`. Throws std::length_error naming the
// entry whose value is too long for the key.
Json encipher_envs(const Json& envs, const ExportKey& key);

// Reads the export key from kExportKeyPath (throws std::runtime_error when it is missing or not
// a PEM RSA public key: the service must not start without it), then registers
// "/api/app/export" and "/api/app/import".
void register_app_export_service(http::Router& router);

// The same with a key the caller has read.
void register_app_export_service(http::Router& router, ExportKey key);

}  // namespace wendral
