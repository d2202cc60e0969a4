// wendral-eval: evaluates templates read as JSON lines on standard input, one answer line each,
// for trying templates by hand, timing them (--repeat) and testing against other evaluators.
#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <string>

#include "core/wendral_exception.h"
#include "infra/json.h"
#include "utils/template.h"

namespace {

using wendral::Json;

// Errors that are not the studio's own: a line that is not a request, or an unexpected failure.
constexpr const char* kBadLine = "EVAL-LINE";
// Used for any failure during evaluation that is not a WendralException.
constexpr const char* kInternal = "EVAL-INTERNAL";

// Builds an error object with the given code, head and message, a null traceback and an empty
// link.
Json error_record(const std::string& code, const std::string& head, const std::string& msg) {
  Json e = Json::object();
  e["error_code"] = code;
  e["error_head"] = head;
  e["msg"] = msg;
  e["traceback"] = nullptr;
  e["link"] = "";
  return e;
}

// The defaults apply when a line omits a key: an empty context, strict and check_valid on, and the
// process-wide expression_language().
struct Request {
  Json template_value;
  Json context = Json::object();
  bool strict = true;
  bool check_valid = true;
  std::string language;
};

// Any exception thrown here, from parsing or from reading a field of the wrong type, is reported
// by main as a "Malformed Line" error.
Request read_request(const std::string& line) {
  Json j = wendral::parse_json(line);
  if (!j.is_object() || !j.contains("template"))
    throw std::invalid_argument("a line must be an object with \"template\"");
  Request r;
  r.template_value = j["template"];
  if (j.contains("context")) {
    if (!j["context"].is_object()) throw std::invalid_argument("\"context\" must be an object");
    r.context = j["context"];
  }
  if (j.contains("strict")) r.strict = j["strict"].get<bool>();
  if (j.contains("check_valid")) r.check_valid = j["check_valid"].get<bool>();
  r.language =
      j.contains("language") ? j["language"].get<std::string>() : wendral::expression_language();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Evaluates {{ }} templates given as JSON lines on standard input"};
  long repeat = 0;
  app.add_option("--repeat", repeat, "evaluate each line this many times and report ns_per_eval")
      ->check(CLI::NonNegativeNumber);
  // Returns from main at once on bad arguments or --help.
  CLI11_PARSE(app, argc, argv);

  std::string line;
  while (std::getline(std::cin, line)) {
    // Lines of only spaces, tabs or carriage returns produce no answer line at all.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json answer = Json::object();
    Request request;
    try {
      request = read_request(line);
    } catch (const std::exception& e) {
      // A malformed line still gets exactly one answer line, so outputs stay paired with inputs.
      answer["error"] = error_record(kBadLine, "Malformed Line", e.what());
      std::cout << wendral::dumps(answer) << "\n" << std::flush;
      continue;
    }
    try {
      // The first evaluation alone supplies the value; the timed runs below discard their results.
      Json value =
          wendral::calc_expression_in(request.template_value, request.context, request.language,
                                      request.strict, request.check_valid);
      answer["value"] = value;
      if (repeat > 0) {
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < repeat; ++i)
          wendral::calc_expression_in(request.template_value, request.context, request.language,
                                      request.strict, request.check_valid);
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                      .count();
        // The mean over the timed runs only: 2000 runs taking 1,000,000 ns give 500.
        answer["ns_per_eval"] = ns / double(repeat);
      }
    } catch (const wendral::WendralException& e) {
      // The answer is reset so that a value set before a failing timed run is not printed beside
      // the error.
      answer = Json::object();
      answer["error"] = e.format_dict();
    } catch (const std::exception& e) {
      answer = Json::object();
      answer["error"] = error_record(kInternal, "Internal Error", e.what());
    }
    // Flushing after each answer lets a reader on a pipe see it before sending the next line.
    std::cout << wendral::dumps(answer) << "\n" << std::flush;
  }
  return 0;
}
