// The syntax tree of one expression. A tree is immutable once parsed and may be shared by many
// evaluations on many threads (the parse cache hands out shared_ptr<const Ast>); its nodes live
// in the tree's own arena.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "expr/value.h"

namespace wendral::expr {

enum class NodeKind : uint8_t {
  constant,
  name,
  attribute,  // kids[0].text
  call,       // kids[0] callee, then arguments (starred for *a, keyword nodes)
  keyword,    // text = name, empty for **mapping; kids[0] value
  binop,      // op; kids[0], kids[1]
  unaryop,    // op; kids[0]
  compare,    // kids[0] left, kids[1..] comparators; ops
  boolop,     // op and_/or_; kids are the values
  ifexp,      // kids: test, body, orelse
  list,
  tuple,
  set,
  dict,      // kids in pairs key, value; a null key stands for **mapping
  listcomp,  // kids[0] element, then comp_for clauses
  setcomp,
  genexp,
  dictcomp,   // kids[0] key, kids[1] value, then comp_for clauses
  comp_for,   // kids[0] target, kids[1] iterable, then if conditions
  subscript,  // kids[0] value, kids[1] index
  slice,      // kids lower, upper, step (each may be null)
  starred,    // kids[0]
  lambda,     // kids: parameter defaults..., body last
  fstring,    // formatted string literal; kids: constant parts and formatted values
  formatted,  // a {field} of an fstring: kids[0] expression, kids[1] layout (fstring) or null;
              // text: conversion "r", "s", "a" or empty
  namedexpr,  // kids[0] target name, kids[1] value
};

enum class Op : uint8_t {
  none,
  add,
  sub,
  mul,
  matmul,
  div,
  floordiv,
  mod,
  pow,
  lshift,
  rshift,
  bitor_,
  bitxor_,
  bitand_,
  uadd,
  usub,
  invert,
  not_,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  in,
  not_in,
  is,
  is_not,
  and_,
  or_,
};

struct Node {
  NodeKind kind = NodeKind::constant;
  Op op = Op::none;
  int32_t slot = -1;  // name: index into Ast::names
  uint32_t pos = 0;   // byte offset in the expression text
  std::string text;   // name, attribute or keyword name
  Value value;        // constant
  std::vector<Node*> kids;
  std::vector<Op> ops;  // compare
};

struct Ast {
  std::deque<Node> nodes;
  Node* root = nullptr;
  std::vector<std::string> names;  // every distinct identifier, by slot
  size_t node_count = 0;           // as the language's own tree walk counts them
  size_t depth = 0;                // nodes on the longest path from the root to a leaf
  size_t nesting = 0;              // levels the evaluator enters by recursion (TreeShape)

  Node* add(NodeKind kind, uint32_t pos) {
    nodes.emplace_back();
    nodes.back().kind = kind;
    nodes.back().pos = pos;
    return &nodes.back();
  }
};

}  // namespace wendral::expr
