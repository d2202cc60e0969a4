// Runs the expression corpus through wendral-eval and through the system's python3 (an oracle
// only) and compares whole-text values and mixed-text forms. Skips when python3 or wendral-eval
// is missing.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "expr/patterns.h"
#include "infra/json.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

// Shared evaluation context, written to context.json for the oracle and embedded whole in every
// request, so both sides see the same names. It includes values past the int64 range, non-ASCII
// text, null, nested containers and format strings.
const char* kContext = R"({"xs": [3, 1, 2], "names": ["bob", "Alice", "carol"],
 "d": {"a": 1, "b": [1, 2], "c": {"d": "x"}}, "d2": {"a": 1, "b": 2}, "s": "Hello, World",
 "n": 7, "f": 2.5, "w": {"text": "hello"}, "items": [{"name": "a", "v": 1}, {"name": "b", "v": 2}],
 "empty": [], "nested": [[1, 2], [3, 4]], "flag": true, "none": null, "u": "h\u00e9llo w\u00f6rld \u00df",
 "big": 12345678901234567890, "n_text": "0042", "multi": "a\nb\r\nc\n", "fmt": "{} + {}",
 "fmt2": "{name}: {n:03d}", "fmt3": "{:.2f}", "js": "{\"a\": [1, 2]}"})";

// Evaluates each corpus expression with CPython and compares with wendral-eval's answers.
const char* kOracle = R"PY(
import json, math, random, sys, time
from collections.abc import Iterator, KeysView, ValuesView, ItemsView

corpus_path, context_path, ours_path = sys.argv[1:4]
exprs = [l.rstrip("\n") for l in open(corpus_path, encoding="utf-8")
         if l.strip() and not l.startswith("#")]
context = json.load(open(context_path, encoding="utf-8"))
ours = [json.loads(l) for l in open(ours_path, encoding="utf-8")]

class AttrDict(dict):
    def __getattr__(self, k):
        try:
            return self[k]
        except KeyError:
            raise AttributeError(k)

def readable(v):
    if isinstance(v, dict):
        return AttrDict({k: readable(x) for k, x in v.items()})
    if isinstance(v, list):
        return [readable(x) if isinstance(x, dict) else x for x in v]
    return v

names = {n: __builtins__.__dict__[n] if hasattr(__builtins__, "__dict__") else __builtins__[n]
         for n in ["abs", "min", "max", "sum", "round", "len", "pow", "all", "any", "int", "float",
                   "bool", "str", "list", "tuple", "set", "dict", "enumerate", "next", "zip",
                   "sorted", "reversed", "range", "format", "isinstance", "slice"]}
names.update(ceil=math.ceil, floor=math.floor, sqrt=math.sqrt, pi=math.pi, e=math.e)
for k, v in context.items():
    names[k] = readable(v) if isinstance(v, dict) else v
names.update(json=json, time=time, random=random)

def key_text(k):
    if isinstance(k, str): return k
    if k is True: return "true"
    if k is False: return "false"
    if k is None: return "null"
    if isinstance(k, (int, float)): return repr(k)
    return repr(k)

def to_json(v):
    if v is None or isinstance(v, (bool, str)): return v
    if isinstance(v, int): return v  # exact at any size
    if isinstance(v, float): return v
    if isinstance(v, dict): return {key_text(k): to_json(x) for k, x in v.items()}
    if isinstance(v, (list, tuple, set, range, time.struct_time, Iterator, KeysView, ValuesView, ItemsView)):
        return [to_json(x) for x in v]
    if isinstance(v, bytes): return v.decode("utf-8", "replace")
    return repr(v)

failed = 0
for i, expr in enumerate(exprs):
    whole, mixed = ours[2 * i], ours[2 * i + 1]
    try:
        value = eval(expr, dict(names, __builtins__={}))
        text = None if value is None else str(value)
        try:
            expected = json.dumps(to_json(eval(expr, dict(names, __builtins__={}))))
        except Exception as e:
            expected = "error"
        err = None
    except Exception as e:
        err = type(e).__name__
    problems = []
    if err:
        if "error" not in whole: problems.append(f"python raised {err}, we gave {whole}")
        if "error" not in mixed: problems.append(f"python raised {err}, mixed gave {mixed}")
    else:
        if "error" in whole:
            problems.append(f"we raised {whole['error']['msg']}")
        elif json.dumps(whole["value"]) != expected and "random" not in expr and "<" not in (text or ""):
            problems.append(f"value {json.dumps(whole['value'])} != {expected}")
        want_mixed = "v={{" + expr + "}}" if text is None else "v=" + text
        if "error" in mixed:
            problems.append("mixed raised")
        elif mixed["value"] != want_mixed and " at 0x" not in want_mixed and "random" not in expr:
            problems.append(f"text {mixed['value']!r} != {want_mixed!r}")
    if problems:
        failed += 1
        print(f"MISMATCH {expr!r}: " + "; ".join(problems))
print(f"{len(exprs) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
)PY";

// Asks the shell's `command -v` with all output discarded; only an exit status of zero counts as
// found.
bool on_path(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Writes the context, the oracle script and one pair of template requests per corpus expression
// into a scratch directory. It then pipes the requests through wendral-eval and lets python3
// compare its JSONL answers against CPython's eval. The oracle's report becomes the failure
// message.
TEST(Differential, CorpusMatchesCPython) {
  if (!on_path("python3")) GTEST_SKIP() << "python3 is not on PATH";
  fs::path eval_bin = wendral::test::binary_dir() / "wendral-eval";
  if (!fs::exists(eval_bin)) GTEST_SKIP() << "wendral-eval is not built";
  fs::path corpus = wendral::test::source_dir() / "tests/expr/differential_corpus.txt";
  // The process id in the name keeps test processes running at the same time from sharing files.
  fs::path dir = fs::temp_directory_path() / ("wendral-diff-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Parsed once and dumped back out, so the oracle's context.json and every request carry the same
  // values.
  Json context = parse_json(kContext);
  {
    // The enclosing block destroys every stream before the commands run, so the files are flushed
    // and closed when wendral-eval and python3 read them.
    std::ofstream(dir / "context.json") << dumps(context);
    std::ofstream(dir / "oracle.py") << kOracle;
    std::ifstream in(corpus);
    std::ofstream requests(dir / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // Answers are matched to expressions by position alone. The oracle skips blank and '#' lines
      // with its own filter, and pair i must belong to its i-th expression.
      if (line.empty() || line[0] == '#') continue;
      // Two requests per expression, in a fixed order: the whole-template form, which yields the
      // value, then the mixed "v=" form, which yields text. For the line "n + 1" these are "{{n +
      // 1}}" and "v={{n + 1}}". The oracle reads them as ours[2*i] and ours[2*i+1].
      for (const std::string& tmpl : {"{{" + line + "}}", "v={{" + line + "}}"}) {
        Json r = Json::object();
        r["template"] = tmpl;
        r["context"] = context;
        requests << dumps(r) << "\n";
      }
    }
  }
  // wendral-eval answers the requests read on stdin with JSON lines on stdout; its stderr is
  // dropped, so only the exit status reports a crash.
  std::string run = eval_bin.string() + " < " + (dir / "requests.jsonl").string() + " > " +
                    (dir / "ours.jsonl").string() + " 2>/dev/null";
  // A failing evaluator aborts before the oracle runs, since there would be no answers to compare.
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::string oracle = "python3 " + (dir / "oracle.py").string() + " " + corpus.string() + " " +
                       (dir / "context.json").string() + " " + (dir / "ours.jsonl").string() +
                       " > " + (dir / "report.txt").string() + " 2>&1";
  // The oracle exits with 1 when any expression mismatched. Both of its streams go to report.txt,
  // so a Python traceback also reaches the failure text.
  int rc = std::system(oracle.c_str());
  std::ifstream report(dir / "report.txt");
  std::stringstream text;
  text << report.rdbuf();
  // The report is read into memory first, because removing the directory deletes it.
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << text.str();
}

// The forbidden-pattern search finds exactly what the language's regular expressions find,
// letter case folding and white space classes included.
TEST(Differential, ForbiddenPatternsMatchCPythonRe) {
  // Compares expr::has_forbidden_pattern with Python's re.search on the same regular expression
  // under re.IGNORECASE, using thousands of random texts built from keyword fragments and
  // separators.
  if (!on_path("python3")) GTEST_SKIP() << "python3 is not on PATH";
  // Besides keywords, the pieces include non-ASCII letters and spaces, so the comparison covers
  // Unicode case folding and the \s class as well as ASCII.
  const std::vector<std::string> pieces = {
      "eval",   "EVAL",   "exec",    "compile", "import",  "open",    "subprocess",
      "sys",    "os",     "globals", "locals",  "getattr", "setattr", "delattr",
      "lambda", "_",      "__",      ".",       "(",       " ",       "\t",
      "\n",     "\\",     "a",       "x",       "I",       "\u0131",  "\u0130",
      "\u017f", "\u212a", "\u3000",  "\u00a0",  "\u2028",  "\u001c",  "\u0085",
      "\u200b", "S",      "Y",       "\u00e9",  "k",       "K"};
  // A fixed seed produces the same 4000 texts on every run, so a failure can be reproduced.
  std::mt19937 gen(11);
  fs::path dir = fs::temp_directory_path() / ("wendral-re-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> texts;
  {
    std::ofstream out(dir / "texts.jsonl");
    for (int i = 0; i < 4000; ++i) {
      std::string text;
      // The bound n is computed once in the loop header, giving each text 1 to 6 pieces (gen() % 6
      // + 1).
      for (size_t k = 0, n = gen() % 6 + 1; k < n; ++k) text += pieces[gen() % pieces.size()];
      // Each text goes over as a JSON string on its own line, so newlines, tabs and backslashes
      // reach Python unchanged.
      out << dumps(Json(text)) << "\n";
      texts.push_back(text);
    }
    // Prints one 1 or 0 per input line, in input order, which the read loop below relies on.
    std::ofstream(dir / "re.py") << R"PY(
import json, re, sys
pattern = r"__[a-zA-Z]*__|eval\s*\(|exec\s*\(|compile\s*\(|import\s+|open\s*\(|subprocess|sys\.|os\.|globals\s*\(|locals\s*\(|getattr\s*\(|setattr\s*\(|delattr\s*\(|lambda\s*|\\"
for line in open(sys.argv[1], encoding="utf-8"):
    print(1 if re.search(pattern, json.loads(line), re.IGNORECASE) else 0)
)PY";
  }
  std::string cmd = "python3 " + (dir / "re.py").string() + " " + (dir / "texts.jsonl").string() +
                    " > " + (dir / "expected.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream expected(dir / "expected.txt");
  int mismatches = 0, matches = 0;
  for (const std::string& text : texts) {
    int want = -1;
    // If the file runs short, want stays -1: that counts as no match and lowers the match tally.
    expected >> want;
    bool got = expr::has_forbidden_pattern(text);
    matches += want;
    // Every mismatch is counted, but only the first ten are reported, to keep the output short.
    if (got != (want == 1) && ++mismatches <= 10)
      ADD_FAILURE() << "pattern differs for " << dumps(text);
  }
  fs::remove_all(dir);
  EXPECT_EQ(mismatches, 0);
  // With these bounds, between about 12% and 88% of the 4000 texts must match, so both outcomes
  // are exercised.
  EXPECT_GT(matches, 500);  // the sample reaches both outcomes often
  EXPECT_LT(matches, 3500);
}

}  // namespace
}  // namespace wendral
