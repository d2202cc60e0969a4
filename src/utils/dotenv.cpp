/*
 * Parses a dotenv file line by line into a name-to-value map, skipping blank lines, lines starting
 * with '#' and lines without '='.
 */
#include "utils/dotenv.h"

#include <fstream>
#include <sstream>

#include "infra/text.h"

namespace wendral {

namespace {}  // namespace

std::map<std::string, std::string> read_dotenv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The prefix "export " is seven characters, so substr(7) leaves the assignment itself.
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    // A quoted value ends at the next matching quote, and what follows is dropped: A="x y" # c
    // gives x y. With no closing quote, the rest after the opening quote is kept.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      size_t close = value.find(value[0], 1);
      value = close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
    } else {
      // Unquoted, only " #" starts a comment: B=1 # n gives 1, but C=a#b keeps a#b.
      size_t hash = value.find(" #");
      if (hash != std::string::npos) value = trim(value.substr(0, hash));
    }
    // A repeated name keeps its last value.
    if (!name.empty()) out[name] = value;
  }
  return out;
}

}  // namespace wendral
