// Value trees: nested JSON values walked down to their leaves. tree_map rebuilds a value with every
// leaf replaced (how the engine evaluates every template inside a task's inputs); tree_structure
// describes a value's shape (how list mode walks two values side by side). Objects and arrays are
// nodes; texts, numbers, booleans and null are leaves. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/json.h"

namespace wendral {

// A node's kind. Json holds no tuples, so a tree built from Json has only these two.
enum class TreeNodeType { kObject, kArray };

// The shape of a value. A leaf's spec has no type, no context and no children, one node and one
// leaf; an empty object or array is a node with no leaves.
struct TreeSpec {
  std::optional<TreeNodeType> type;                 // none for a leaf
  std::optional<std::vector<std::string>> context;  // an object's keys in order
  std::vector<TreeSpec> children_specs;
  std::int64_t num_nodes = 1;
  std::int64_t num_leaves = 1;
  std::int64_t num_children = 0;

  static TreeSpec leaf() { return TreeSpec{}; }
  bool is_leaf() const { return num_nodes == 1 && num_leaves == 1; }
  bool operator==(const TreeSpec&) const = default;
};

TreeSpec tree_structure(const Json& tree);

namespace tree_detail {

template <class Func>
Json map_node(Func& func, const Json& tree) {
  if (tree.is_object()) {
    Json out(Json::value_t::object);
    auto& entries = out.get_ref<Json::object_t&>();
    const auto& source = tree.get_ref<const Json::object_t&>();
    entries.reserve(source.size());
    // The source's keys are unique, so entries are appended without the map's key search.
    for (const auto& [key, child] : source) entries.emplace_back(key, map_node(func, child));
    return out;
  }
  if (tree.is_array()) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    const auto& source = tree.get_ref<const Json::array_t&>();
    items.reserve(source.size());
    for (const auto& child : source) items.push_back(map_node(func, child));
    return out;
  }
  return func(tree);
}

}  // namespace tree_detail

// A new value of the same shape as `tree` with every leaf x replaced by func(x). Leaves are
// visited depth first, object entries in key order and array elements by index, one call each;
// empty objects and arrays are copied without a call. `func` takes a const Json& and returns
// something a Json can be made from. `tree` is not changed.
template <class Func>
Json tree_map(Func&& func, const Json& tree) {
  return tree_detail::map_node(func, tree);
}

}  // namespace wendral
