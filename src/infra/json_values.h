// The two kinds of value a run carries that nlohmann's Json cannot hold, kept in its binary type
// (which no JSON text ever parses to) under a subtype of ours:
// - a big integer: an integer outside the int64 and uint64 ranges, as its decimal digits. An
//   integer that fits one of those ranges is always a plain Json number, so equal integers are
//   equal Json values.
// - an opaque handle: a value of a foreign runtime that has no JSON form (a Python set, bytes, a
//   numpy array, any object). The object stays in its runtime; the handle names it by an id in a
//   process-wide registry, so the next snippet of the run gets the very same object back. A
//   ValueScope (one per workflow run or app session) owns the objects it registered and releases
//   them when it ends.
// Written as JSON text (infra/json.h), a big integer is its digits and an opaque handle its
// display form as a string. Every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/json.h"

namespace wendral {

// ---- Big integers ----

// The integer of decimal text (an optional "-", then digits): a Json int64 or uint64 when it
// fits, a big integer otherwise. Leading zeros are dropped ("-0" is 0). Throws
// std::invalid_argument naming the text when it is not such a text.
Json make_integer(std::string_view decimal);
bool is_bigint(const Json& value);
// The digits of a big integer as Python writes them ("-18446744073709551617").
// REQUIRES: is_bigint(value).
std::string bigint_text(const Json& value);

// ---- Opaque handles ----

// What an opaque handle stands for. Implemented by the runtime that owns the object (the
// embedded Python); its destructor releases the object and may take that runtime's lock, so it
// is never run while the registry's lock is held.
class ForeignObject {
 public:
  virtual ~ForeignObject() = default;
  // The decimal text of the object's identity in its runtime (Python's id()).
  virtual std::string identity_text() const = 0;
  // The object's type name ("ndarray", "set").
  virtual std::string type_name() const = 0;
  // How events and run records show it: "Array: (1024, 1024, 3)" for an n-dimensional numeric
  // array, its type name otherwise.
  virtual std::string display_text() const = 0;
};

bool is_opaque(const Json& value);
// The object a handle names, or null once its scope has released it (or for a non-handle).
std::shared_ptr<ForeignObject> find_foreign_object(const Json& handle);
// The texts of a handle's object; a released object gives "<released value>" for each.
std::string opaque_identity_text(const Json& handle);
std::string opaque_type_name(const Json& handle);
std::string opaque_display_text(const Json& handle);

// True when any leaf of `value` is an opaque handle.
bool contains_opaque(const Json& value);

// The objects one run (a workflow run, an app session, a stateless app run) has handed out as
// opaque handles. Handles stay valid while the scope lives; destroying it releases every object
// it holds (their runtimes' locks are taken then, so a scope must not be destroyed while holding
// one). Thread-safe.
class ValueScope {
 public:
  ValueScope() = default;
  ~ValueScope();
  ValueScope(const ValueScope&) = delete;
  ValueScope& operator=(const ValueScope&) = delete;

  // The handle of `object`, whose identity is `identity` (its address in its runtime). An object
  // this scope already holds keeps its handle, and `object` replaces the earlier description of
  // it; otherwise `object` is registered under a new id. Runs no foreign code, so it may be
  // called while holding a runtime's lock.
  Json hold(const void* identity, std::shared_ptr<ForeignObject> object);

  // Releases every object that no handle inside `roots` names: what a session does after each
  // turn, so that objects its state no longer refers to do not pile up.
  void retain_only(const std::vector<const Json*>& roots);

  // The number of objects held.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::uint64_t> ids_;  // identity -> registry id
};

}  // namespace wendral
