/*
 * Computes a value's TreeSpec by recursion: each object entry (its key kept in context) and each
 * array element gets its own spec, and the children's node and leaf counts are then summed into
 * the parent.
 */
#include "utils/tree.h"

namespace wendral {

TreeSpec tree_structure(const Json& tree) {
  if (!tree.is_object() && !tree.is_array()) return TreeSpec::leaf();
  TreeSpec spec;
  spec.num_nodes = 1;
  // Unlike a leaf's default of one, a node starts with no leaves, so an empty object or array has
  // zero leaves and is not is_leaf.
  spec.num_leaves = 0;
  spec.children_specs.reserve(tree.size());
  if (tree.is_object()) {
    spec.type = TreeNodeType::kObject;
    spec.context.emplace();
    spec.context->reserve(tree.size());
    for (const auto& [key, child] : tree.get_ref<const Json::object_t&>()) {
      spec.context->push_back(key);
      spec.children_specs.push_back(tree_structure(child));
    }
  } else {
    spec.type = TreeNodeType::kArray;
    for (const auto& child : tree.get_ref<const Json::array_t&>()) {
      spec.children_specs.push_back(tree_structure(child));
    }
  }
  for (const auto& child : spec.children_specs) {
    spec.num_nodes += child.num_nodes;
    spec.num_leaves += child.num_leaves;
  }
  spec.num_children = static_cast<std::int64_t>(spec.children_specs.size());
  return spec;
}

}  // namespace wendral
