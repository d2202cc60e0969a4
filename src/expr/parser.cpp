/*
 * Turns one expression's text into a syntax tree. The text is tokenized once, then a
 * recursive-descent Parser walks the token vector with a single cursor. Binary operators are
 * parsed by precedence climbing over kInfix, and prefix operators come from kPrefix. Every node is
 * allocated through the Ast being built, and each distinct name gets a slot in order of first
 * appearance, through a map that is shared with the inner parsers started for f-string replacement
 * fields. A nesting counter, also passed into those inner parsers, raises RecursionError past
 * kMaxDepth. parse_expression then records the node count and the tree shape on the Ast.
 */
#include "expr/parser.h"

#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "expr/error.h"
#include "expr/ints.h"
#include "expr/lexer.h"
#include "expr/node_count.h"

namespace wendral::expr {

namespace {

// Nesting beyond this raises RecursionError while parsing, as the language's parser does; the
// tighter limit of its compiler is applied by safe_eval after the node count.
constexpr int kMaxDepth = 3000;

// Binding powers, mirroring the grammar from `disjunction` down to `power`.
enum Prec : int {
  // Higher values bind tighter. parse_binary(p) accepts only operators whose value is at least p,
  // so parsing an operand at prec + 1 makes a chain of equal operators associate to the left.
  kOr = 1,
  kAnd = 2,
  kNot = 3,
  kCompare = 4,
  kBitOr = 5,
  kBitXor = 6,
  kBitAnd = 7,
  kShift = 8,
  kSum = 9,
  kTerm = 10,
  kFactor = 11,  // unary + - ~
  kPower = 12,
};

// One row of kInfix. infix_rule matches `token` against the token text, `prec` decides whether the
// operator may extend the current operand, and `kind` selects which of the three branches in
// parse_infix builds the node.
struct InfixRule {
  std::string_view token;
  int prec;
  NodeKind kind;
  Op op;
};

// The one table of infix operators: token, precedence, node it builds.
constexpr InfixRule kInfix[] = {
    {"or", kOr, NodeKind::boolop, Op::or_},
    {"and", kAnd, NodeKind::boolop, Op::and_},
    {"==", kCompare, NodeKind::compare, Op::eq},
    {"!=", kCompare, NodeKind::compare, Op::ne},
    {"<", kCompare, NodeKind::compare, Op::lt},
    {"<=", kCompare, NodeKind::compare, Op::le},
    {">", kCompare, NodeKind::compare, Op::gt},
    {">=", kCompare, NodeKind::compare, Op::ge},
    {"in", kCompare, NodeKind::compare, Op::in},
    {"not", kCompare, NodeKind::compare, Op::not_in},  // "not in"
    {"is", kCompare, NodeKind::compare, Op::is},       // "is" / "is not"
    {"|", kBitOr, NodeKind::binop, Op::bitor_},
    {"^", kBitXor, NodeKind::binop, Op::bitxor_},
    {"&", kBitAnd, NodeKind::binop, Op::bitand_},
    {"<<", kShift, NodeKind::binop, Op::lshift},
    {">>", kShift, NodeKind::binop, Op::rshift},
    {"+", kSum, NodeKind::binop, Op::add},
    {"-", kSum, NodeKind::binop, Op::sub},
    {"*", kTerm, NodeKind::binop, Op::mul},
    {"/", kTerm, NodeKind::binop, Op::div},
    {"//", kTerm, NodeKind::binop, Op::floordiv},
    {"%", kTerm, NodeKind::binop, Op::mod},
    {"@", kTerm, NodeKind::binop, Op::matmul},
    {"**", kPower, NodeKind::binop, Op::pow},
};

// `prec` is the precedence at which the operand is read. It is also the floor that any further
// prefix operator in the same run must meet.
struct PrefixRule {
  std::string_view token;
  int prec;  // precedence of the operand
  Op op;
};

// "not" is matched as a keyword, while the other three rows are matched as operator tokens (see
// prefix_rule).
constexpr PrefixRule kPrefix[] = {
    {"not", kNot, Op::not_},
    {"-", kFactor, Op::usub},
    {"+", kFactor, Op::uadd},
    {"~", kFactor, Op::invert},
};

// Never returns, so callers can use it in place of a return value, as the end of parse_atom and
// parse_target do.
[[noreturn]] void syntax_error(std::string msg = "invalid syntax") {
  raise("SyntaxError", std::move(msg));
}

// The parser is single-use. It owns the token vector and the cursor pos_, writes nodes into the
// Ast it borrows, and shares depth_'s starting value and slots_ with whatever created it.
class Parser {
 public:
  Parser(std::string_view text, Ast& ast, std::unordered_map<std::string, int32_t>& slots,
         int depth)
      : tokens_(tokenize(text)), ast_(ast), depth_(depth), slots_(slots) {}

  // Leading and trailing newline tokens are skipped, and anything else left before the end token
  // is a SyntaxError.
  Node* parse_all() {
    while (peek().kind == TokenKind::newline) ++pos_;
    Node* e = parse_star_expressions();
    // A lone top-level "*x" is rejected here. Inside a bare tuple such as "*a, b" it is accepted,
    // because the tuple node is returned instead.
    if (e->kind == NodeKind::starred) syntax_error("can't use starred expression here");
    while (peek().kind == TokenKind::newline) ++pos_;
    if (peek().kind != TokenKind::end) syntax_error();
    return e;
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    // Reads past the end clamp to the last token, so any lookahead near the end sees that token
    // instead of going out of range.
    size_t k = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[k];
  }
  // The cursor still advances past the end even though the index is clamped, so repeated take()
  // calls at the end return the last token again.
  const Token& take() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }
  bool accept_op(std::string_view o) {
    if (peek().is_op(o)) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool accept_kw(std::string_view k) {
    if (peek().is_keyword(k)) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect_op(std::string_view o) {
    if (!accept_op(o)) syntax_error();
  }

  // RAII guard: it raises once the shared counter goes above kMaxDepth and gives the level back
  // when it leaves scope, including when an exception unwinds it.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxDepth)
        raise("RecursionError", "maximum recursion depth exceeded during ast construction");
    }
    ~Depth() { --d_; }
    int& d_;
  };

  Node* node(NodeKind kind, uint32_t pos) { return ast_.add(kind, pos); }

  // ---- top level and tuples

  // star_expressions: a bare tuple when commas follow.
  Node* parse_star_expressions() {
    uint32_t p = peek().pos;
    Node* first = parse_star_expression();
    // Without a following comma there is no tuple, so "a" gives the bare node and not a
    // one-element tuple.
    if (!peek().is_op(",")) return first;
    Node* t = node(NodeKind::tuple, p);
    t->kids.push_back(first);
    while (accept_op(",")) {
      // Allows a trailing comma. "a," gives a one-element tuple, because the loop stops at the end
      // token without parsing another element.
      if (ends_sequence()) break;
      t->kids.push_back(parse_star_expression());
    }
    return t;
  }

  // These are the tokens that can legitimately follow a trailing comma in a bare tuple.
  bool ends_sequence() const {
    const Token& t = peek();
    return t.kind == TokenKind::end || t.kind == TokenKind::newline || t.is_op(")") ||
           t.is_op("]") || t.is_op("}") || t.is_op("=") || t.is_op(":");
  }

  Node* parse_star_expression() {
    // A starred item's operand is parsed at the bitwise-or level, so "*a or b" leaves "or b"
    // unconsumed and the caller reports the error.
    if (peek().is_op("*")) {
      uint32_t p = take().pos;
      Node* s = node(NodeKind::starred, p);
      s->kids.push_back(parse_binary(kBitOr));
      return s;
    }
    return parse_expression();
  }

  // named_expression: NAME ':=' expression | expression
  Node* parse_named_expression() {
    // Two-token lookahead distinguishes "x := 1" from an expression that starts with a name.
    // Keywords cannot be walrus targets.
    if (peek().kind == TokenKind::name && peek(1).is_op(":=") && !is_keyword(peek().text)) {
      const Token& name = take();
      // Skips the ":=" token. `name` stays valid because tokens_ is never modified after
      // construction.
      ++pos_;
      Node* n = node(NodeKind::namedexpr, name.pos);
      n->kids.push_back(make_name(name));
      n->kids.push_back(parse_expression());
      return n;
    }
    return parse_expression();
  }

  // expression: disjunction ['if' disjunction 'else' expression] | lambdef
  Node* parse_expression() {
    Depth guard(depth_);
    // A lambda is an entire expression and cannot be followed by a conditional suffix here.
    if (peek().is_keyword("lambda")) return parse_lambda();
    Node* body = parse_binary(kOr);
    if (!peek().is_keyword("if")) return body;
    // The body has already been parsed when "if" is seen. Source order is body, test, else, but
    // the node stores test first.
    uint32_t p = take().pos;
    Node* test = parse_binary(kOr);
    if (!accept_kw("else")) syntax_error("expected 'else' after 'if' expression");
    Node* orelse = parse_expression();
    Node* n = node(NodeKind::ifexp, p);
    // orelse is parsed by parse_expression, so "a if b else c if d else e" nests to the right
    // inside the else branch.
    n->kids = {test, body, orelse};
    return n;
  }

  // Kids are the default expressions in order, followed by the body as the last kid. Parameter
  // names are skipped and never get slots.
  Node* parse_lambda() {
    uint32_t p = take().pos;
    Node* n = node(NodeKind::lambda, p);
    // Parameters: names with defaults, '*', '**', '/'. Only the defaults are kept (as kids).
    while (!peek().is_op(":")) {
      // After "*", "**" or "/" a name is optional, which allows a bare "*" separator. Whether the
      // parameter order is valid is not checked.
      if (accept_op("*") || accept_op("**") || accept_op("/")) {
        if (peek().kind == TokenKind::name && !is_keyword(peek().text)) ++pos_;
      } else if (peek().kind == TokenKind::name && !is_keyword(peek().text)) {
        ++pos_;
        if (accept_op("=")) n->kids.push_back(parse_expression());
      } else {
        syntax_error();
      }
      if (!accept_op(",")) break;
    }
    expect_op(":");
    n->kids.push_back(parse_expression());
    return n;
  }

  // Only called with peek(), because the "not" check looks one token beyond that position.
  const InfixRule* infix_rule(const Token& t) const {
    if (t.kind != TokenKind::op && t.kind != TokenKind::name) return nullptr;
    for (const InfixRule& r : kInfix)
      if (r.token == t.text) {
        // "not" counts as infix only when "in" follows. Otherwise, as in "a not b", the operand
        // ends here and the caller reports the leftover token.
        if (t.text == "not" && !peek(1).is_keyword("in")) return nullptr;
        return &r;
      }
    return nullptr;
  }

  // Precedence climbing over the infix table; prefix operators bind their operand at their
  // own precedence.
  Node* parse_binary(int min_prec) {
    Depth guard(depth_);
    return parse_infix(parse_prefix(min_prec), min_prec);
  }

  // The infix operators of at least `min_prec` that follow `left`. A chain of them at one level
  // (a sum of many terms) is a loop, not a recursion.
  Node* parse_infix(Node* left, int min_prec) {
    for (int chain = 1;; ++chain) {
      // Each loop pass wraps `left` in one more node, so the chain counter is charged against the
      // same depth limit as real recursion.
      if (depth_ + chain > kMaxDepth)
        raise("RecursionError", "maximum recursion depth exceeded during ast construction");
      const InfixRule* rule = infix_rule(peek());
      if (!rule || rule->prec < min_prec) return left;
      // The same boolean operator repeated is gathered into one flat node. "a or b or c" becomes a
      // single boolop with three kids, and each operand is parsed at the next level up, which
      // stops it at "or".
      if (rule->kind == NodeKind::boolop) {
        Node* b = node(NodeKind::boolop, peek().pos);
        b->op = rule->op;
        b->kids.push_back(left);
        // The token kind check keeps a name token from matching only because its text equals "or"
        // or "and". The loop ends at the first different operator, and the outer loop then handles
        // that operator.
        while (peek().text == rule->token && peek().kind == TokenKind::name) {
          ++pos_;
          b->kids.push_back(parse_binary(rule->prec + 1));
        }
        left = b;
        continue;
      }
      if (rule->kind == NodeKind::compare) {
        Node* c = node(NodeKind::compare, peek().pos);
        c->kids.push_back(left);
        // Chained comparisons stay in one node: "a < b == c" gives kids {a, b, c} and ops {lt,
        // eq}. Each operand is parsed above kCompare, so it cannot absorb the next comparison.
        while (const InfixRule* r = infix_rule(peek())) {
          if (r->kind != NodeKind::compare) break;
          Op op = r->op;
          ++pos_;
          // A not_in rule consumed "not", and this also skips the "in" that infix_rule has already
          // confirmed.
          if (op == Op::not_in) {
            ++pos_;  // "in"
          } else if (op == Op::is && accept_kw("not")) {
            op = Op::is_not;
          }
          c->ops.push_back(op);
          c->kids.push_back(parse_binary(kCompare + 1));
        }
        left = c;
        continue;
      }
      uint32_t p = take().pos;
      Node* b = node(NodeKind::binop, p);
      b->op = rule->op;
      // ** is right-associative and its right operand may carry unary operators.
      Node* right = rule->op == Op::pow ? parse_binary(kFactor) : parse_binary(rule->prec + 1);
      // Example: in "2 ** 3 ** 2" the right side is parsed at kFactor, and its own loop takes "**
      // 2" first, giving 2 ** (3 ** 2). In "a - b - c" the right side is parsed at kSum + 1, which
      // stops at the second "-", giving (a - b) - c.
      b->kids = {left, right};
      left = b;
    }
  }

  // A token that matches a prefix operator is always consumed as one, so "-" at the start of an
  // operand is never read as subtraction.
  const PrefixRule* prefix_rule(const Token& t) const {
    for (const PrefixRule& r : kPrefix)
      if (r.op == Op::not_ ? t.is_keyword("not") : t.is_op(r.token)) return &r;
    return nullptr;
  }

  // A run of prefix operators ("- - - x", "not -x") is read in a loop, as long as the language
  // allows: each operator takes the operand parsed after it together with the infix operators
  // that bind tighter than itself, innermost first.
  Node* parse_prefix(int min_prec) {
    // The nodes are created as the operators are read but filled in only after the operand exists,
    // so a long run of prefix operators uses no recursion.
    std::vector<std::pair<Node*, int>> prefixes;  // outermost first, with its precedence
    int prec = min_prec;
    while (const PrefixRule* r = prefix_rule(peek())) {
      // Each prefix operator must bind at least as tightly as what is allowed at this point. "a +
      // not b" and "- not x" raise SyntaxError because kNot is below kTerm + 1 and below kFactor.
      // "not -x" is allowed because kFactor is at least kNot.
      if (r->prec < prec) syntax_error();
      // Every pending prefix node will add one level of nesting, so they are counted against the
      // limit before any are built.
      if (depth_ + int(prefixes.size()) >= kMaxDepth)
        raise("RecursionError", "maximum recursion depth exceeded during ast construction");
      Node* u = node(NodeKind::unaryop, take().pos);
      u->op = r->op;
      prefixes.emplace_back(u, r->prec);
      prec = r->prec;
    }
    if (peek().is_keyword("await")) syntax_error("'await' outside function");
    Node* operand = parse_primary();
    // Works from the innermost operator outward. In "-x ** 2" the minus extends x with infix
    // operators of at least kFactor, which includes "**", giving -(x ** 2). In "-x * 2" the "*" is
    // below kFactor, so it is left for the caller.
    for (size_t i = prefixes.size(); i-- > 0;) {
      auto [u, u_prec] = prefixes[i];
      u->kids.push_back(parse_infix(operand, u_prec));
      operand = u;
    }
    return operand;
  }

  // ---- primaries

  Node* make_name(const Token& t) {
    // Copies the token text, because a token's string may refer to text that does not outlive this
    // parser, as with the f-string subparser's local buffer.
    Node* n = node(NodeKind::name, t.pos);
    n->text = std::string(t.text);
    // The first time a name appears it gets the next index in ast_.names. Later uses share that
    // slot, so in "a + b + a" a is slot 0 and b is slot 1.
    auto it = slots_.find(n->text);
    if (it == slots_.end()) {
      it = slots_.emplace(n->text, int32_t(ast_.names.size())).first;
      ast_.names.push_back(n->text);
    }
    n->slot = it->second;
    return n;
  }

  Node* parse_primary() {
    Node* e = parse_atom();
    // Postfix ".name", "(...)" and "[...]" accumulate in a loop, each wrapping the previous node.
    // The chain counter charges each wrap against the depth limit.
    for (int chain = 1;; ++chain) {
      if (depth_ + chain > kMaxDepth)
        raise("RecursionError", "maximum recursion depth exceeded during ast construction");
      const Token& t = peek();
      if (t.is_op(".")) {
        ++pos_;
        const Token& name = take();
        if (name.kind != TokenKind::name || is_keyword(name.text)) syntax_error();
        Node* a = node(NodeKind::attribute, t.pos);
        a->text = std::string(name.text);
        a->kids.push_back(e);
        e = a;
      } else if (t.is_op("(")) {
        ++pos_;
        // `t` refers into tokens_ and so is still valid after the cursor has advanced.
        e = parse_call(e, t.pos);
      } else if (t.is_op("[")) {
        ++pos_;
        Node* s = node(NodeKind::subscript, t.pos);
        s->kids.push_back(e);
        s->kids.push_back(parse_slices());
        expect_op("]");
        e = s;
      } else {
        return e;
      }
    }
  }

  Node* parse_call(Node* callee, uint32_t p) {
    Depth guard(depth_);
    Node* c = node(NodeKind::call, p);
    c->kids.push_back(callee);
    // Once a keyword argument or "**" has been seen, bare positional arguments are rejected, but
    // "*x" still passes because it is checked first.
    bool seen_keyword = false;
    while (!peek().is_op(")")) {
      const Token& t = peek();
      if (t.is_op("*")) {
        ++pos_;
        Node* s = node(NodeKind::starred, t.pos);
        s->kids.push_back(parse_expression());
        c->kids.push_back(s);
      } else if (t.is_op("**")) {
        ++pos_;
        // A "**" argument is a keyword node with empty text, while a named one carries its name.
        Node* k = node(NodeKind::keyword, t.pos);
        k->kids.push_back(parse_expression());
        c->kids.push_back(k);
        seen_keyword = true;
      } else if (t.kind == TokenKind::name && peek(1).is_op("=") && !is_keyword(t.text)) {
        pos_ += 2;
        Node* k = node(NodeKind::keyword, t.pos);
        k->text = std::string(t.text);
        k->kids.push_back(parse_expression());
        c->kids.push_back(k);
        seen_keyword = true;
      } else {
        if (seen_keyword) syntax_error("positional argument follows keyword argument");
        Node* arg = parse_named_expression();
        if (peek().is_keyword("for")) {
          // A bare generator is allowed only as the sole argument. c already holds the callee, so
          // size 1 means no argument came before it, and the closing ")" must follow directly.
          if (c->kids.size() != 1) syntax_error("Generator expression must be parenthesized");
          arg = parse_comprehension(NodeKind::genexp, arg, nullptr, t.pos);
          c->kids.push_back(arg);
          if (!peek().is_op(")")) syntax_error("Generator expression must be parenthesized");
          break;
        }
        c->kids.push_back(arg);
      }
      if (!accept_op(",")) break;
    }
    expect_op(")");
    return c;
  }

  // slices: slice | ','.slice+ [',']
  Node* parse_slices() {
    uint32_t p = peek().pos;
    Node* first = parse_slice();
    // A single index is returned unwrapped, so "a[1]" differs from "a[1,]", which builds a
    // one-element tuple.
    if (!peek().is_op(",")) return first;
    Node* t = node(NodeKind::tuple, p);
    t->kids.push_back(first);
    while (accept_op(",")) {
      if (peek().is_op("]")) break;
      t->kids.push_back(parse_slice());
    }
    return t;
  }

  Node* parse_slice() {
    uint32_t p = peek().pos;
    // A starred item inside the brackets is an element of the index tuple and not a slice.
    if (peek().is_op("*")) return parse_star_expression();
    Node* lower = nullptr;
    if (!peek().is_op(":")) {
      lower = parse_named_expression();
      // No colon means this is a plain index. Only the lower bound may be a walrus expression.
      if (!peek().is_op(":")) return lower;
    }
    Node* s = node(NodeKind::slice, p);
    Node* upper = nullptr;
    Node* step = nullptr;
    expect_op(":");
    if (!peek().is_op(":") && !peek().is_op("]") && !peek().is_op(",")) upper = parse_expression();
    if (accept_op(":")) {
      if (!peek().is_op("]") && !peek().is_op(",")) step = parse_expression();
    }
    // All three kids are always present and any of them may be null. For example, "a[::2]" gives
    // {null, null, 2} and "a[:]" gives three nulls.
    s->kids = {lower, upper, step};
    return s;
  }

  Node* parse_atom() {
    Depth guard(depth_);
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::name: {
        ++pos_;
        // True and False become boolean constants. None becomes a constant whose value is left at
        // the node's default.
        if (t.text == "True" || t.text == "False") {
          Node* c = node(NodeKind::constant, t.pos);
          c->value = Value::boolean(t.text == "True");
          return c;
        }
        if (t.text == "None") return node(NodeKind::constant, t.pos);
        if (is_keyword(t.text)) syntax_error();
        return make_name(t);
      }
      case TokenKind::number: {
        ++pos_;
        Node* c = node(NodeKind::constant, t.pos);
        c->value = parse_number(t.text);
        return c;
      }
      case TokenKind::string:
        return parse_strings();
      case TokenKind::op:
        break;
      default:
        syntax_error();
    }
    if (t.is_op("(")) return parse_group();
    if (t.is_op("[")) return parse_list();
    if (t.is_op("{")) return parse_brace();
    if (t.is_op("...")) {
      ++pos_;
      Node* c = node(NodeKind::constant, t.pos);
      // The ellipsis constant is marked by its text and not by its value.
      c->text = "...";
      return c;
    }
    syntax_error();
  }

  // Implicitly concatenated literals of which at least one is formatted.
  Node* parse_fstring_parts(uint32_t p) {
    Node* f = node(NodeKind::fstring, p);
    std::string literal;
    size_t k = pos_;
    while (k > 0 && tokens_[k - 1].kind == TokenKind::string) --k;
    // parse_strings has already consumed the whole run of adjacent literal tokens, so this walks
    // back to its first token and reads the run again, part by part.
    for (; k < pos_; ++k) {
      const Token& t = tokens_[k];
      // Plain literal parts are joined directly onto the pending literal, so "'a' f'{x}' 'b'"
      // gives the constant "a", the field x and the constant "b".
      if (!t.is_fstring) {
        literal += t.value;
        continue;
      }
      parse_fstring_body(t.value, t.pos, f, literal, 0);
    }
    flush_literal(f, literal, p);
    return f;
  }

  // A constant child is added only when text is pending, so adjacent fields leave no empty strings
  // between them. The buffer is cleared so it can be reused.
  void flush_literal(Node* f, std::string& literal, uint32_t p) {
    if (literal.empty()) return;
    Node* c = node(NodeKind::constant, p);
    c->value = make_str(std::move(literal));
    literal.clear();
    f->kids.push_back(c);
  }

  void parse_fstring_body(std::string_view body, uint32_t p, Node* f, std::string& literal,
                          int level) {
    // Level 0 is the f-string body and level 1 is a format spec. A replacement field inside a spec
    // may not have its own spec, because that would be level 2.
    if (level > 1) syntax_error("f-string: expressions nested too deeply");
    size_t n = body.size();
    for (size_t i = 0; i < n;) {
      char c = body[i];
      // The doubled braces "{{" and "}}" are escapes only at level 0. Inside a format spec every
      // brace is structural.
      if (c == '{' && i + 1 < n && body[i + 1] == '{' && level == 0) {
        literal.push_back('{');
        i += 2;
        continue;
      }
      if (c == '}' && i + 1 < n && body[i + 1] == '}' && level == 0) {
        literal.push_back('}');
        i += 2;
        continue;
      }
      if (c == '}') syntax_error("f-string: single '}' is not allowed");
      if (c != '{') {
        literal.push_back(c);
        ++i;
        continue;
      }
      // Text before the field is emitted first, which keeps the kids in source order.
      flush_literal(f, literal, p);
      size_t j = i + 1;
      int nest = 0;
      char quote = 0;
      bool debug = false;
      for (; j < n; ++j) {
        char ch = body[j];
        if (quote) {
          if (ch == quote) quote = 0;
          continue;
        }
        if (ch == '\'' || ch == '"') {
          quote = ch;
        } else if (ch == '(' || ch == '[' || ch == '{') {
          ++nest;
        } else if (ch == ')' || ch == ']' || ch == '}') {
          if (nest == 0) break;
          --nest;
        } else if (nest == 0 && ch == '!' && j + 1 < n && body[j + 1] != '=') {
          break;
        } else if (nest == 0 && ch == ':') {
          break;
        } else if (nest == 0 && ch == '=' && j + 1 < n && body[j + 1] != '=' &&
                   std::string_view("=!<>").find(body[j - 1]) == std::string_view::npos) {
          // A lone "=" that is not part of "==", "!=", "<=" or ">=" marks the self-documenting
          // form "{x=}". The character before it is at least the opening brace, so the j - 1 read
          // stays inside the body.
          debug = true;
          break;
        }
      }
      // Running off the end, or ending inside an open quote, means the field was never closed.
      if (j >= n || quote) syntax_error("f-string: expecting '}'");
      std::string_view expr_text = body.substr(i + 1, j - i - 1);
      if (expr_text.find_first_not_of(" \t\n\r") == std::string_view::npos)
        syntax_error("f-string: empty expression not allowed");
      Node* fv = node(NodeKind::formatted, p);
      // Wrapping the field text in parentheses lets it span lines and lets "a, b" parse as a tuple
      // through parse_group.
      std::string sub_text = "(" + std::string(expr_text) + ")";
      // The inner parser writes into the same Ast and slot map and starts one level deeper, so its
      // names share slots with the outer expression and its nesting counts toward the same limit.
      Parser inner(sub_text, ast_, slots_, depth_ + 1);
      fv->kids.push_back(inner.parse_all());
      // For "{x=}" the source text plus "=" becomes a literal before the value, the "=" is
      // skipped, and conversion "r" is set by default. An explicit "!s" that follows replaces it.
      if (debug) {
        literal += std::string(expr_text) + "=";
        flush_literal(f, literal, p);
        ++j;
        fv->text = "r";
      }
      // fv->text holds the conversion character ('s', 'r' or 'a'), or stays empty when there is
      // none.
      if (j < n && body[j] == '!') {
        if (j + 1 >= n || std::string_view("sra").find(body[j + 1]) == std::string_view::npos)
          syntax_error("f-string: invalid conversion character: expected 's', 'r', or 'a'");
        fv->text = std::string(1, body[j + 1]);
        j += 2;
      }
      Node* layout = nullptr;
      // The spec runs up to the "}" that balances any nested braces. It is parsed as its own
      // fstring node, so fields inside it such as "{x:{w}}" become formatted children.
      if (j < n && body[j] == ':') {
        size_t k = j + 1;
        int depth = 0;
        for (; k < n; ++k) {
          if (body[k] == '{')
            ++depth;
          else if (body[k] == '}') {
            if (depth == 0) break;
            --depth;
          }
        }
        if (k >= n) syntax_error("f-string: expecting '}'");
        layout = node(NodeKind::fstring, p);
        std::string layout_literal;
        parse_fstring_body(body.substr(j + 1, k - j - 1), p, layout, layout_literal, level + 1);
        flush_literal(layout, layout_literal, p);
        // With a format spec, "{x=:>5}" formats the value instead of using the implicit repr. A
        // conversion given explicitly is kept because it is no longer "r", and an explicit "!r" is
        // also cleared here.
        if (debug && fv->text == "r") fv->text.clear();
        j = k;
      }
      if (j >= n || body[j] != '}') syntax_error("f-string: expecting '}'");
      // The formatted node always has two kids: the expression, and the layout fstring or null
      // when there is no spec.
      fv->kids.push_back(layout);
      f->kids.push_back(fv);
      i = j + 1;
    }
  }

  Node* parse_strings() {
    uint32_t p = peek().pos;
    std::string value;
    // Adjacent literals are concatenated. They must be all bytes or all text, and one formatted
    // part sends the whole run through the f-string path.
    bool bytes = peek().is_bytes, fstring = false, first = true;
    while (peek().kind == TokenKind::string) {
      const Token& t = take();
      if (!first && t.is_bytes != bytes) syntax_error("cannot mix bytes and nonbytes literals");
      first = false;
      fstring |= t.is_fstring;
      value += t.value;
    }
    // The joined value is discarded in this case, because parse_fstring_parts rebuilds the parts
    // from the tokens.
    if (fstring) return parse_fstring_parts(p);
    Node* c = node(NodeKind::constant, p);
    c->value = bytes ? make_bytes(std::move(value)) : make_str(std::move(value));
    return c;
  }

  Value parse_number(std::string_view text) {
    std::string digits;
    bool prev_us = false;
    for (size_t k = 0; k < text.size(); ++k) {
      char c = text[k];
      if (c == '_') {
        // An underscore may only sit between two characters: "1__0", "_1" and "1_" are rejected,
        // while "1_000" becomes "1000".
        if (prev_us || k == 0 || k + 1 == text.size()) syntax_error("invalid decimal literal");
        prev_us = true;
        continue;
      }
      prev_us = false;
      digits.push_back(c);
    }
    // OR-ing with 0x20 lowercases an ASCII letter, so the imaginary suffix is caught as either 'j'
    // or 'J'.
    char last = char(digits.back() | 0x20);
    if (last == 'j') raise("SyntaxError", "complex numbers are not supported");
    // The radix prefix is checked before the float test, so the "e" in "0x1e" is read as a hex
    // digit and not as an exponent.
    if (digits.size() > 1 && digits[0] == '0' &&
        std::string_view("xXoObB").find(digits[1]) != std::string_view::npos) {
      int base = (digits[1] | 0x20) == 'x' ? 16 : (digits[1] | 0x20) == 'o' ? 8 : 2;
      std::string body = digits.substr(2);
      if (body.empty()) syntax_error("invalid syntax");
      for (char c : body) {
        // After lowercasing, letters map from 10 upward. Any character that maps outside 0 to base
        // - 1, such as '8' in octal or 'g' in hex, is rejected.
        int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (d < 0 || d >= base) syntax_error("invalid digit in literal");
      }
      return int_parse(body, base, body);
    }
    // A dot or an exponent marks a float, and strtod converts the digits with the underscores
    // already removed.
    bool is_float = digits.find_first_of(".eE") != std::string::npos;
    if (is_float) return Value::real(std::strtod(digits.c_str(), nullptr));
    // "0" and "000" are accepted, but "07" is not, because a nonzero digit follows the leading
    // zero.
    if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
      syntax_error(
          "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal "
          "integers");
    try {
      return int_parse(digits, 10, digits);
    } catch (const EvalError& e) {
      syntax_error(e.message());
    }
  }

  // '(' ... ')': empty tuple, group, tuple, generator expression, named expression.
  Node* parse_group() {
    uint32_t p = take().pos;
    // "()" is the empty tuple, while "(x)" below returns x itself with no tuple wrapper.
    if (accept_op(")")) return node(NodeKind::tuple, p);
    Node* first = parse_star_or_named();
    if (peek().is_keyword("for")) {
      Node* g = parse_comprehension(NodeKind::genexp, first, nullptr, p);
      expect_op(")");
      return g;
    }
    if (accept_op(")")) {
      if (first->kind == NodeKind::starred) syntax_error("cannot use starred expression here");
      return first;
    }
    Node* t = node(NodeKind::tuple, p);
    t->kids.push_back(first);
    // A comma makes a tuple, and a trailing comma is allowed, so "(x,)" gives a one-element tuple.
    while (accept_op(",")) {
      if (peek().is_op(")")) break;
      t->kids.push_back(parse_star_or_named());
    }
    expect_op(")");
    return t;
  }

  Node* parse_star_or_named() {
    if (peek().is_op("*")) return parse_star_expression();
    return parse_named_expression();
  }

  Node* parse_list() {
    uint32_t p = take().pos;
    Node* l = node(NodeKind::list, p);
    if (accept_op("]")) return l;
    Node* first = parse_star_or_named();
    if (peek().is_keyword("for")) {
      Node* c = parse_comprehension(NodeKind::listcomp, first, nullptr, p);
      expect_op("]");
      return c;
    }
    l->kids.push_back(first);
    while (accept_op(",")) {
      if (peek().is_op("]")) break;
      l->kids.push_back(parse_star_or_named());
    }
    expect_op("]");
    return l;
  }

  // '{' ... '}': dict, set, or their comprehensions.
  Node* parse_brace() {
    uint32_t p = take().pos;
    // "{}" is an empty dict and never a set.
    if (accept_op("}")) return node(NodeKind::dict, p);
    if (accept_op("**")) {
      Node* d = node(NodeKind::dict, p);
      // Dict kids are flat key and value pairs. A null key marks "**mapping" unpacking, whose
      // operand is read at the bitwise-or level.
      d->kids.push_back(nullptr);
      d->kids.push_back(parse_binary(kBitOr));
      return parse_dict_rest(d);
    }
    Node* first = parse_star_or_named();
    // A colon after the first item makes this a dict or dict comprehension, and its absence makes
    // it a set or set comprehension.
    if (accept_op(":")) {
      Node* value = parse_expression();
      if (peek().is_keyword("for")) {
        Node* c = parse_comprehension(NodeKind::dictcomp, first, value, p);
        expect_op("}");
        return c;
      }
      Node* d = node(NodeKind::dict, p);
      d->kids = {first, value};
      return parse_dict_rest(d);
    }
    if (peek().is_keyword("for")) {
      Node* c = parse_comprehension(NodeKind::setcomp, first, nullptr, p);
      expect_op("}");
      return c;
    }
    Node* s = node(NodeKind::set, p);
    s->kids.push_back(first);
    while (accept_op(",")) {
      if (peek().is_op("}")) break;
      s->kids.push_back(parse_star_or_named());
    }
    expect_op("}");
    return s;
  }

  Node* parse_dict_rest(Node* d) {
    while (accept_op(",")) {
      if (peek().is_op("}")) break;
      if (accept_op("**")) {
        d->kids.push_back(nullptr);
        d->kids.push_back(parse_binary(kBitOr));
        continue;
      }
      d->kids.push_back(parse_expression());
      expect_op(":");
      d->kids.push_back(parse_expression());
    }
    expect_op("}");
    return d;
  }

  Node* parse_comprehension(NodeKind kind, Node* elt, Node* value, uint32_t p) {
    // A starred element is rejected here, which covers the list, set, generator and call paths.
    if (elt->kind == NodeKind::starred)
      syntax_error("iterable unpacking cannot be used in comprehension");
    Node* c = node(kind, p);
    c->kids.push_back(elt);
    if (value) c->kids.push_back(value);
    // The kids are the element, the value for dict comprehensions, and then one comp_for per
    // clause. Each comp_for holds its target, its iterable and any "if" conditions in order.
    while (peek().is_keyword("for") || (peek().is_keyword("async") && peek(1).is_keyword("for"))) {
      if (accept_kw("async"))
        syntax_error("asynchronous comprehension outside of an asynchronous function");
      uint32_t fp = take().pos;
      Node* f = node(NodeKind::comp_for, fp);
      f->kids.push_back(parse_targets());
      if (!accept_kw("in")) syntax_error();
      // The iterable and conditions are parsed at the disjunction level, so an unparenthesized
      // conditional or lambda there is not consumed.
      f->kids.push_back(parse_binary(kOr));
      while (accept_kw("if")) f->kids.push_back(parse_binary(kOr));
      c->kids.push_back(f);
    }
    return c;
  }

  // star_targets of a for clause: names, tuples and lists of targets, starred targets.
  Node* parse_targets() {
    // Mirrors parse_star_expressions but ends the tuple at "in", so a trailing comma before "in"
    // is allowed.
    uint32_t p = peek().pos;
    Node* first = parse_target();
    if (!peek().is_op(",")) return first;
    Node* t = node(NodeKind::tuple, p);
    t->kids.push_back(first);
    while (accept_op(",")) {
      if (peek().is_keyword("in")) break;
      t->kids.push_back(parse_target());
    }
    return t;
  }

  Node* parse_target() {
    Depth guard(depth_);
    const Token& t = peek();
    // Starred targets nest recursively, and each level is charged by the Depth guard.
    if (t.is_op("*")) {
      ++pos_;
      Node* s = node(NodeKind::starred, t.pos);
      s->kids.push_back(parse_target());
      return s;
    }
    if (t.is_op("(") || t.is_op("[")) {
      bool paren = t.is_op("(");
      ++pos_;
      Node* seq = node(paren ? NodeKind::tuple : NodeKind::list, t.pos);
      std::string_view close = paren ? ")" : "]";
      while (!peek().is_op(close)) {
        seq->kids.push_back(parse_target());
        if (!accept_op(",")) break;
      }
      expect_op(close);
      // Parentheses around a single target without a comma are only grouping. The token two
      // positions back is the one before ")", so "(a)" gives a while "(a,)" gives a tuple.
      if (paren && seq->kids.size() == 1 && tokens_[pos_ - 2].text != ",") return seq->kids[0];
      return seq;
    }
    if (t.kind == TokenKind::name && !is_keyword(t.text)) {
      ++pos_;
      // Only bare names bind. Attribute, subscript or call targets are refused with a SyntaxError.
      if (peek().is_op(".") || peek().is_op("[") || peek().is_op("("))
        syntax_error("comprehension targets must be names");
      return make_name(t);
    }
    syntax_error("cannot assign to expression");
  }

  // Produced by tokenize from the constructor's text, and never changed afterwards.
  std::vector<Token> tokens_;
  // The index of the next unread token. It may run past the end, and peek and take clamp it.
  size_t pos_ = 0;
  Ast& ast_;
  // Starts from the value the creator passes in: 0 at the top level, or the enclosing parser's
  // depth plus one for an f-string field.
  int depth_ = 0;
  // Borrowed from parse_expression, which owns it for one parse.
  std::unordered_map<std::string, int32_t>& slots_;
};

}  // namespace

std::shared_ptr<const Ast> parse_expression(std::string_view text) {
  auto ast = std::make_shared<Ast>();
  // The slot map lives only for this parse. Slot numbers are written into the nodes and their
  // names into ast->names, so the map is not needed afterwards.
  std::unordered_map<std::string, int32_t> slots;
  Parser parser(text, *ast, slots, 0);
  ast->root = parser.parse_all();
  // The count and shape are computed over the finished tree, including the subtrees from f-string
  // fields, which were attached as ordinary kids.
  ast->node_count = count_nodes(*ast->root);
  TreeShape shape = tree_shape(*ast->root);
  ast->depth = shape.depth;
  ast->nesting = shape.nesting;
  return ast;
}

}  // namespace wendral::expr
