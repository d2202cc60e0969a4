// Reading a ".env" file: lines of NAME=value (optional "export ", quotes, comments). Pure; any
// thread.
#pragma once

#include <map>
#include <string>

namespace wendral {

// The entries of the file at `path`; empty when it does not exist or cannot be read.
std::map<std::string, std::string> read_dotenv(const std::string& path);

}  // namespace wendral
