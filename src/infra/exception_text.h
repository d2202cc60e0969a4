// The account of an exception that carries no traceback of its own, as failed runs report it:
// its dynamic type by its C++ name, then its message. Pure; any thread may call it.
#pragma once

#include <exception>
#include <string>

namespace wendral {

// "<demangled dynamic type>: <what()>", e.g. "std::runtime_error: no such file".
std::string describe_exception(const std::exception& error);

}  // namespace wendral
