/*
 * Prepares and slices a task's evaluated config for list mode. wrap_non_refs_to_list makes every
 * leaf an array, so each leaf position holds elements. max_input_len then walks the config along
 * the TreeSpec of the inputs as written to find the number of calls. config_at_index walks the
 * same spec to build the config of each call. Both walks use child_of, which yields null for a
 * missing key or index, so a position absent from the config still counts as one null element.
 */
#include "runners/list_mode.h"

#include <algorithm>
#include <stdexcept>

#include "core/workflow.h"

namespace wendral {

Json wrap_non_refs_to_list(const Json& inputs, const OrderedMap<Task>& tasks) {
  return tree_map(
      [&](const Json& leaf) -> Json {
        if (leaf.is_string()) {
          auto head = ref_head(leaf.get_ref<const std::string&>());
          // Only a text whose reference head names a task of the container stays bare; a reference
          // to anything else is wrapped like a constant.
          if (head && tasks.contains(*head)) return leaf;
        }
        return Json::array({leaf});
      },
      inputs);
}

namespace {

// The element count a leaf position offers: null is [null], and a value that is not an array
// (an object a reference gave, say) is taken as a single element rather than indexed.
std::int64_t leaf_length(const Json& value) {
  return value.is_array() ? static_cast<std::int64_t>(value.size()) : 1;
}

const Json& child_of(const Json& tree, const TreeSpec& spec, std::size_t k) {
  static const Json kNull;
  if (spec.type == TreeNodeType::kObject) {
    if (!tree.is_object()) return kNull;
    // The k-th entry of the spec's context is the key of the k-th child.
    auto it = tree.find((*spec.context)[k]);
    return it == tree.end() ? kNull : *it;
  }
  if (!tree.is_array() || k >= tree.size()) return kNull;
  return tree[k];
}

}  // namespace

std::int64_t max_input_len(const Json& tree, const TreeSpec& spec, std::int64_t n) {
  if (spec.is_leaf()) return std::max(n, leaf_length(tree));
  for (std::size_t k = 0; k < spec.children_specs.size(); ++k) {
    n = max_input_len(child_of(tree, spec, k), spec.children_specs[k], n);
  }
  return n;
}

Json config_at_index(const Json& tree, const TreeSpec& spec, std::int64_t i) {
  if (spec.is_leaf()) {
    if (!tree.is_array()) return tree;
    if (tree.empty()) {
      throw std::runtime_error(
          "list mode: an input is an empty array while other inputs hold elements");
    }
    // Short arrays repeat their last element. Example: with arrays of lengths 3 and 1 and i = 2,
    // the first gives its element 2 and the second its only element.
    auto index = std::min<std::size_t>(static_cast<std::size_t>(i), tree.size() - 1);
    return tree[index];
  }
  if (spec.type == TreeNodeType::kObject) {
    Json out = Json::object();
    for (std::size_t k = 0; k < spec.children_specs.size(); ++k) {
      out[(*spec.context)[k]] = config_at_index(child_of(tree, spec, k), spec.children_specs[k], i);
    }
    return out;
  }
  Json out = Json::array();
  for (std::size_t k = 0; k < spec.children_specs.size(); ++k) {
    out.push_back(config_at_index(child_of(tree, spec, k), spec.children_specs[k], i));
  }
  return out;
}

}  // namespace wendral
