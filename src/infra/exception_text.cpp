/*
 * Builds "<type>: <message>", the type demangled through the C++ ABI, falling back to the raw
 * mangled name when demangling fails.
 */
#include "infra/exception_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace wendral {

std::string describe_exception(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string type = status == 0 && demangled ? demangled.get() : mangled;
  return type + ": " + error.what();
}

}  // namespace wendral
