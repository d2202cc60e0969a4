/*
 * enumerate, zip and reversed are IteratorObj subclasses whose next stores an item in `out` and
 * returns true, or returns false once exhausted. Each make_ function wraps the new object in its
 * heap Value before building its source cursors, so the holder already owns it while they are
 * built.
 */
#include "expr/iterators.h"

#include <optional>

#include "expr/error.h"
#include "expr/ints.h"
#include "expr/operators.h"

namespace wendral::expr {

namespace {

struct EnumerateObj : IteratorObj {
  std::optional<Cursor> src;
  Value count;
  const char* type_name() const override { return "enumerate"; }
  bool next(Value& out) override {
    Value item;
    if (!src->next(item)) return false;
    // The tuple takes the count before it advances; int_add lets it grow past int64.
    out = make_tuple({count, std::move(item)});
    count = int_add(count, Value::integer(1));
    return true;
  }
};

struct ZipObj : IteratorObj {
  std::vector<Cursor> srcs;
  bool strict = false;
  bool done = false;
  const char* type_name() const override { return "zip"; }
  bool next(Value& out) override {
    // `done` latches, so once any source ends none is advanced again; a zip of no iterables is
    // empty.
    if (done || srcs.empty()) return false;
    std::vector<Value> items;
    items.reserve(srcs.size());
    for (size_t i = 0; i < srcs.size(); ++i) {
      Value v;
      if (!srcs[i].next(v)) {
        done = true;
        // With strict, a source that ends after the first ended sooner than those before it; if
        // the first ends, every other source is probed once for an extra item. zip([1], [2, 3],
        // strict=True) yields (1, 2), then reports argument 2 longer than argument 1.
        if (strict) {
          if (i > 0)
            value_error("zip() argument " + std::to_string(i + 1) + " is shorter than argument" +
                        (i == 1 ? " 1" : "s 1-" + std::to_string(i)));
          for (size_t k = 1; k < srcs.size(); ++k) {
            Value extra;
            if (srcs[k].next(extra))
              value_error("zip() argument " + std::to_string(k + 1) + " is longer than argument" +
                          (k == 1 ? " 1" : "s 1-" + std::to_string(k)));
          }
        }
        return false;
      }
      items.push_back(std::move(v));
    }
    out = make_tuple(std::move(items));
    return true;
  }
};

struct ReversedObj : IteratorObj {
  Value seq;  // list, tuple, str, range, json_list; or an owned list of keys
  int64_t index = 0;
  const char* type_name() const override { return "reversed"; }
  bool next(Value& out) override {
    tick();
    if (index < 0) return false;
    if (index >= length(seq)) {  // a sequence may only shrink under us; stop then
      index = -1;
      return false;
    }
    out = get_item(seq, Value::integer(index--));
    return true;
  }
};

}  // namespace

Value make_enumerate(const Value& iterable, Value start) {
  auto* e = new EnumerateObj;
  Value holder = Value::heap(Type::iterator, e);
  e->src.emplace(iterable);
  e->count = std::move(start);
  return holder;
}

Value make_zip(const std::vector<Value>& iterables, bool strict) {
  auto* z = new ZipObj;
  Value holder = Value::heap(Type::iterator, z);
  for (const Value& v : iterables) z->srcs.emplace_back(v);
  z->strict = strict;
  return holder;
}

Value make_reversed(const Value& seq) {
  Value s;
  switch (seq.type()) {
    case Type::list:
    case Type::tuple:
    case Type::str:
    case Type::range:
    case Type::json_list:
    case Type::bytes:
      s = seq;
      break;
    case Type::dict:
    case Type::json_dict:
    case Type::dict_view:
      // Dicts and views are copied into a list up front, so the iterator walks that snapshot.
      s = make_list(collect(seq));
      break;
    default:
      type_error(std::string("'") + type_name(seq) + "' object is not reversible");
  }
  auto* r = new ReversedObj;
  r->seq = s;
  // An empty sequence starts at -1, which next treats as finished.
  r->index = length(s) - 1;
  return Value::heap(Type::iterator, r);
}

}  // namespace wendral::expr
