/*
 * Builds the automata-initialization error raised when a key matches a reserved name.
 */
#include "core/reserved_names.h"

namespace wendral {

WendralException reserved_name_error(std::string_view key) {
  return WendralException(error_codes::kAutomataInit, error_heads::kAutomataInit,
                          std::string(key) + " is a reserved name.");
}

}  // namespace wendral
