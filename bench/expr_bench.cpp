// Costs of {{ }} templates: a whole-text read from a large context, a mixed text with three
// templates, a list comprehension over 1,000 elements, a refused expression, substring searches
// over a long text and long chains of operators. Run by hand:
// build/bench/expr_bench 2>/dev/null (refusals log a warning on standard error).
#include <benchmark/benchmark.h>

#include <string>

#include "infra/json.h"
#include "infra/log.h"
#include "utils/template.h"

namespace {

using wendral::Json;

// 20 task outputs of `bytes` characters each, plus the one the template reads.
Json outputs_context(size_t bytes) {
  Json ctx = Json::object();
  for (int i = 0; i < 20; ++i) {
    Json out = Json::object();
    out["text"] = std::string(bytes, char('a' + i % 26));
    out["tokens"] = Json::array({1, 2, 3, 4, 5});
    out["meta"] = {{"model", "m"}, {"ms", 120 + i}};
    ctx["task" + std::to_string(i)] = out;
  }
  ctx["w"] = {{"text", std::string(bytes, 'w')}};
  return ctx;
}

void BM_WholeTextAttribute(benchmark::State& state) {
  Json ctx = outputs_context(size_t(state.range(0)));
  Json tmpl = "{{w.text}}";
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
}
// The cost must not grow with the size of the values the template does not read: the text read
// (w.text) stays 3 KB while the other outputs grow.
void BM_WholeTextAttributeBigNeighbours(benchmark::State& state) {
  Json ctx = outputs_context(size_t(state.range(0)));
  ctx["w"] = {{"text", std::string(3000, 'w')}};
  Json tmpl = "{{w.text}}";
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
}

void BM_MixedThreeTemplates(benchmark::State& state) {
  Json ctx = outputs_context(3000);
  ctx["name"] = "Ada";
  ctx["n"] = 3;
  ctx["price"] = 2.5;
  Json tmpl = "Hello {{name}}, you have {{n}} items costing {{price * n}} in total.";
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
}

void BM_ListComprehension1000(benchmark::State& state) {
  Json xs = Json::array();
  for (int i = 0; i < 1000; ++i) xs.push_back(i);
  Json ctx = {{"xs", xs}};
  Json tmpl = "{{[x * 2 for x in xs if x % 3]}}";
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
  state.SetLabel("before 65-100 us; target <= 35 us (CPython 3.11: about 37 us)");
}

void BM_RefusedExpression(benchmark::State& state) {
  Json ctx = outputs_context(3000);
  Json tmpl = "{{__import__('os').system('x')}}";
  const wendral::LogStats before = wendral::log_stats();
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
  wendral::flush_log();
  // Lines the console could not take in time are dropped by the log, counted and said there.
  state.counters["lines_dropped"] =
      static_cast<double>(wendral::log_stats().dropped - before.dropped);
  state.SetLabel("before 4.5 us; target <= 1 us");
}

void BM_RefusedExpressionQuiet(benchmark::State& state) {
  wendral::set_log_level(wendral::LogLevel::error);
  Json ctx = outputs_context(3000);
  Json tmpl = "{{__import__('os').system('x')}}";
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
  wendral::set_log_level(wendral::LogLevel::info);
}

// Searches over 1 MB of words: a short word (the quick scan), a long phrase that is not there
// (Two-Way from the end), counting and splitting on a separator.
void BM_TextSearch(benchmark::State& state) {
  static const char* kTemplates[] = {
      "{{text.count('dolor')}}",
      "{{text.rfind('ipsum dolor sit amet, consectetur adipiscing')}}",
      "{{len(text.split(', '))}}",
      "{{text.find('amet, lorem ipsum dolor sit amet, quick')}}",
  };
  static const char* kWords[] = {"lorem", "ipsum", "dolor", "sit",  "amet", "quick",
                                 "brown", "fox",   "jumps", "over", "lazy", "dog"};
  std::string text;
  for (unsigned i = 0; text.size() < (1u << 20); ++i) {
    text += kWords[(i * 7 + i / 5) % 12];
    text += i % 9 == 0 ? ", " : " ";
  }
  Json ctx = {{"text", text}};
  Json tmpl = kTemplates[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
}

// A sum of 1,600 terms and a run of 2,000 unary minus signs, evaluated with an explicit stack.
void BM_OperatorChains(benchmark::State& state) {
  std::string expression = state.range(0) == 0 ? "1" : std::string(2000, '-') + "n";
  if (state.range(0) == 0)
    for (int i = 0; i < 1600; ++i) expression += "+n";
  Json ctx = {{"n", 1}};
  Json tmpl = "{{" + expression + "}}";
  for (auto _ : state) benchmark::DoNotOptimize(wendral::calc_expression_in(tmpl, ctx, "python"));
}

BENCHMARK(BM_WholeTextAttribute)->Arg(3000);
BENCHMARK(BM_WholeTextAttributeBigNeighbours)->Arg(3000)->Arg(300000);
BENCHMARK(BM_MixedThreeTemplates);
BENCHMARK(BM_ListComprehension1000);
BENCHMARK(BM_RefusedExpression);
BENCHMARK(BM_RefusedExpressionQuiet);
BENCHMARK(BM_TextSearch)->DenseRange(0, 3);
BENCHMARK(BM_OperatorChains)->Arg(0)->Arg(1);

}  // namespace
