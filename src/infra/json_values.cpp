/*
 * Keeps the two binary kinds that plain Json cannot hold. A big integer is stored as its ASCII
 * digits, led by "-" when negative, under one subtype. An opaque handle is stored as an 8-byte id
 * under another subtype, and that id is looked up in a process-wide registry of ForeignObject
 * pointers. A ValueScope maps each identity it was given to its registry id. hold registers or
 * replaces an object, and retain_only erases from both maps every id that its roots no longer
 * name. Removed objects are moved into locals, so their destructors run only after the locks are
 * released.
 */
#include "infra/json_values.h"

#include <atomic>
#include <charconv>
#include <stdexcept>
#include <unordered_set>

namespace wendral {

namespace {

// Subtypes of our two binary kinds. Nothing else in the studio makes binary values.
constexpr std::uint64_t kBigIntSubtype = 0x57424947;  // "WBIG"
constexpr std::uint64_t kOpaqueSubtype = 0x574f5051;  // "WOPQ"

constexpr const char* kReleased = "<released value>";

// False for a non-binary value and for a binary value that carries no subtype.
bool has_subtype(const Json& value, std::uint64_t subtype) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == subtype;
}

// The registry of live foreign objects. Lock order: a runtime's own lock (the Python GIL), then a
// scope's mutex, then this one; objects are destroyed only after it is released.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ForeignObject>> objects;
  std::atomic<std::uint64_t> next_id{1};
};

Registry& registry() {
  // Never destroyed: scopes that outlive main() may still release into it.
  static Registry* r = new Registry();
  return *r;
}

// The id is stored least significant byte first; for example, id 258 becomes bytes 02 01 00 00 00
// 00 00 00, and handle_id reverses this.
Json make_handle(std::uint64_t id) {
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
  return Json::binary(std::move(bytes), kOpaqueSubtype);
}

std::uint64_t handle_id(const Json& handle) {
  const auto& bytes = handle.get_binary();
  // A handle of any other length reads as id 0; next_id starts at 1, so id 0 is never handed out
  // by hold.
  if (bytes.size() != 8) return 0;
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= std::uint64_t(bytes[static_cast<size_t>(i)]) << (8 * i);
  return id;
}

// Iterating a structured Json visits the elements of an array and the values of an object, so
// handles at any depth are found.
void collect_handle_ids(const Json& value, std::unordered_set<std::uint64_t>& out) {
  if (value.is_binary()) {
    if (is_opaque(value)) out.insert(handle_id(value));
    return;
  }
  if (!value.is_structured()) return;
  for (const auto& item : value) collect_handle_ids(item, out);
}

}  // namespace

// ---- Big integers ----

Json make_integer(std::string_view decimal) {
  std::string_view digits = decimal;
  bool negative = false;
  if (!digits.empty() && digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty())
    throw std::invalid_argument("not an integer: \"" + std::string(decimal) + "\"");
  for (char c : digits) {
    if (c < '0' || c > '9')
      throw std::invalid_argument("not an integer: \"" + std::string(decimal) + "\"");
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // "-0", "000" and "-00" all end here as the plain integer 0.
  if (digits == "0") return 0;

  // Up to 20 digits may still fit 64 bits; from_chars says whether they do.
  if (digits.size() <= 20) {
    // The "-" is put back so that from_chars can reach INT64_MIN; "-9223372036854775809" fails
    // here and becomes a big integer.
    if (negative) {
      std::string text = "-" + std::string(digits);
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return v;
    } else {
      std::uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc()) {
        // Values up to INT64_MAX become int64 and values above it stay uint64, so one integer
        // always maps to one Json number type.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return u;
      }
    }
  }
  // Leading zeros are already gone, so equal big integers hold identical bytes.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() + 1);
  if (negative) bytes.push_back('-');
  bytes.insert(bytes.end(), digits.begin(), digits.end());
  return Json::binary(std::move(bytes), kBigIntSubtype);
}

bool is_bigint(const Json& value) {
  return has_subtype(value, kBigIntSubtype);
}

std::string bigint_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// ---- Opaque handles ----

bool is_opaque(const Json& value) {
  return has_subtype(value, kOpaqueSubtype);
}

std::shared_ptr<ForeignObject> find_foreign_object(const Json& handle) {
  if (!is_opaque(handle)) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.objects.find(handle_id(handle));
  // The returned copy of the pointer keeps the object alive even if its scope releases it after
  // the lock is dropped.
  return it == r.objects.end() ? nullptr : it->second;
}

std::string opaque_identity_text(const Json& handle) {
  auto object = find_foreign_object(handle);
  return object ? object->identity_text() : kReleased;
}

std::string opaque_type_name(const Json& handle) {
  auto object = find_foreign_object(handle);
  return object ? object->type_name() : kReleased;
}

std::string opaque_display_text(const Json& handle) {
  auto object = find_foreign_object(handle);
  return object ? object->display_text() : kReleased;
}

bool contains_opaque(const Json& value) {
  if (value.is_binary()) return is_opaque(value);
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (contains_opaque(item)) return true;
  }
  return false;
}

// ---- ValueScope ----

ValueScope::~ValueScope() {
  // An empty list of roots keeps nothing, so every object this scope holds is released.
  retain_only({});
}

Json ValueScope::hold(const void* identity, std::shared_ptr<ForeignObject> object) {
  // Declared before both guards, so it is destroyed after them, and the old object's destructor
  // runs with no lock held.
  std::shared_ptr<ForeignObject> replaced;  // destroyed after both locks are released
  std::lock_guard lock(mutex_);
  Registry& r = registry();
  auto known = ids_.find(identity);
  if (known != ids_.end()) {
    std::lock_guard registry_lock(r.mutex);
    auto& slot = r.objects[known->second];
    replaced = std::move(slot);
    slot = std::move(object);
    return make_handle(known->second);
  }
  // Ids come from the atomic counter, so no registry lock is needed to reserve one.
  std::uint64_t id = r.next_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard registry_lock(r.mutex);
    r.objects.emplace(id, std::move(object));
  }
  ids_.emplace(identity, id);
  return make_handle(id);
}

void ValueScope::retain_only(const std::vector<const Json*>& roots) {
  std::unordered_set<std::uint64_t> kept;
  for (const Json* root : roots) {
    if (root) collect_handle_ids(*root, kept);
  }
  std::vector<std::shared_ptr<ForeignObject>> released;
  {
    std::lock_guard lock(mutex_);
    Registry& r = registry();
    std::lock_guard registry_lock(r.mutex);
    for (auto it = ids_.begin(); it != ids_.end();) {
      if (kept.contains(it->second)) {
        ++it;
        continue;
      }
      auto object = r.objects.find(it->second);
      if (object != r.objects.end()) {
        // The object is moved out rather than erased with its value, so it is not destroyed under
        // either lock.
        released.push_back(std::move(object->second));
        r.objects.erase(object);
      }
      it = ids_.erase(it);
    }
  }
  // `released` goes out of scope here, outside every lock of ours.
}

std::size_t ValueScope::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

}  // namespace wendral
