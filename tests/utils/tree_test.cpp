/*
 * Checks two helpers over parsed JSON trees. tree_map rebuilds the same shape, passes each leaf to
 * the given function once in key order, and leaves the input tree untouched. tree_structure
 * describes a tree as a TreeSpec. Each TreeSpec holds the node type, the object keys as context,
 * one child spec per child, and counts in which every leaf also counts as a node. Empty objects
 * and arrays hold no leaves, so the function never sees them.
 */
#include "utils/tree.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

TEST(TreeMap, RebuildsTheShapeAndCallsFuncOncePerLeafInOrder) {
  Json tree = parse_json(R"({"b": [1, {"z": 2, "a": 3}], "c": {}, "a": [], "d": "x"})");
  std::vector<Json> seen;
  Json mapped = tree_map(
      [&](const Json& leaf) {
        seen.push_back(leaf);
        return leaf.is_number() ? Json(leaf.get<int>() * 10)
                                : Json("<" + leaf.get<std::string>() + ">");
      },
      tree);
  EXPECT_EQ(seen, (std::vector<Json>{1, 2, 3, "x"}));  // key order, not sorted; {} and [] skipped
  EXPECT_EQ(dumps(mapped), R"({"b": [10, {"z": 20, "a": 30}], "c": {}, "a": [], "d": "<x>"})");
  EXPECT_EQ(dumps(tree), R"({"b": [1, {"z": 2, "a": 3}], "c": {}, "a": [], "d": "x"})");
}

TEST(TreeMap, IdentityGivesAnEqualValueAndALeafRootIsMappedDirectly) {
  auto identity = [](const Json& leaf) { return leaf; };
  Json tree = parse_json(R"({"a": [1, {"b": 2}], "c": {}})");
  int calls = 0;
  Json copy = tree_map(
      [&](const Json& leaf) {
        ++calls;
        return leaf;
      },
      tree);
  EXPECT_EQ(copy, tree);
  EXPECT_EQ(calls, 2);
  // A scalar root is itself the only leaf, so the function gets the whole value.
  EXPECT_EQ(tree_map(identity, Json("{{a}}")), "{{a}}");
  // Null counts as a leaf, so it is mapped like any scalar.
  EXPECT_EQ(tree_map([](const Json&) { return Json(7); }, Json(nullptr)), 7);
  // An empty array has no leaves, so the function is never called and the empty array comes back.
  EXPECT_EQ(tree_map([](const Json&) { return Json(7); }, Json::array()), Json::array());
}

TEST(TreeStructure, DescribesNodesLeavesAndKeys) {
  TreeSpec spec = tree_structure(parse_json(R"({"x": "a", "y": ["b", "c"]})"));
  EXPECT_EQ(spec.type, TreeNodeType::kObject);
  EXPECT_EQ(spec.context, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(spec.children_specs.size(), 2u);
  EXPECT_EQ(spec.children_specs[0], TreeSpec::leaf());
  const TreeSpec& array = spec.children_specs[1];
  EXPECT_EQ(array.type, TreeNodeType::kArray);
  EXPECT_FALSE(array.context.has_value());
  EXPECT_EQ(array.children_specs, (std::vector<TreeSpec>{TreeSpec::leaf(), TreeSpec::leaf()}));
  // The array node counts itself plus its two leaves: 1 + 2 = 3.
  EXPECT_EQ(array.num_nodes, 3);
  EXPECT_EQ(spec.num_leaves, 3);
  // The root counts itself, the leaf under "x" and the array's 3 nodes: 1 + 1 + 3 = 5, while
  // num_leaves counts "a", "b" and "c".
  EXPECT_EQ(spec.num_nodes, 5);
  EXPECT_EQ(spec.num_children, 2);
  EXPECT_FALSE(spec.is_leaf());
}

TEST(TreeStructure, LeavesAndEmptyContainers) {
  for (const char* leaf : {"null", "1", "2.5", "true", R"("t")"}) {
    TreeSpec spec = tree_structure(parse_json(leaf));
    EXPECT_TRUE(spec.is_leaf()) << leaf;
    EXPECT_EQ(spec, TreeSpec::leaf()) << leaf;
  }
  TreeSpec empty = tree_structure(Json::object());
  EXPECT_EQ(empty.num_nodes, 1);
  EXPECT_EQ(empty.num_leaves, 0);
  EXPECT_EQ(empty.context, std::vector<std::string>{});
  EXPECT_FALSE(empty.is_leaf());
  // A one-element array is a node, not a leaf, though it holds one leaf.
  TreeSpec single = tree_structure(parse_json("[1]"));
  EXPECT_EQ(single.num_nodes, 2);
  EXPECT_FALSE(single.is_leaf());
}

}  // namespace
}  // namespace wendral
