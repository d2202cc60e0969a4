#include "widgets/brannic_widgets/code_runner_widget.h"

#include "infra/json_values.h"
#include "utils/script_eval.h"

namespace wendral {

const WidgetInfo& CodeRunnerWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "Code Runner",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema",
                       .fields =
                           {
                               Field{.name = "language",
                                     .type = FieldType::string(),
                                     .default_value = "python",
                                     .choices = {"python", "javascript"}},
                               Field{.name = "params", .type = FieldType::map(FieldType::any())},
                               Field{.name = "code", .type = FieldType::string()},
                           }}),
      .OutputsSchema = make_record(RecordSchema{
          .name = "OutputsSchema", .fields = {Field{.name = "result", .type = FieldType::any()}}}),
  };
  return info;
}

Json CodeRunnerWidget::execute(Environ& environ, const Json& config) {
  const std::string& code = config.at("code").get_ref<const std::string&>();
  const Json& params = config.at("params");
  if (config.at("language") == "javascript")
    return Json{{"result", evaluate_js_code(code, params)}};
  // The run's scope keeps what the snippet returns without a JSON form, so a later snippet of
  // the same run gets the very object. A run environment without one (a workflow run's) gets
  // one that lives as long as the environment; an app session puts in its own.
  auto scope = environ.slot_or_create<ValueScope>(environ_keys::kValueScope,
                                                  [] { return std::make_shared<ValueScope>(); });
  return Json{{"result", evaluate_python_code(code, params, scope.get())}};
}

void register_code_runner_widget(Registry& registry) {
  registry.register_module(make_widget_class<CodeRunnerWidget>("CodeRunnerWidget"));
}

}  // namespace wendral
