/*
 * Registers the built-in widget classes with a registry under the builtin package, once per
 * process through the overload without arguments.
 */
#include "widgets/builtin_widgets.h"

#include <mutex>

#include "widgets/brannic_widgets/brannic_any_widget_caller.h"
#include "widgets/brannic_widgets/code_runner_widget.h"
#include "widgets/brannic_widgets/image_tools.h"
#include "widgets/brannic_widgets/x_widget.h"
#include "widgets/custom_widgets/custom_any_widget_caller.h"
#include "widgets/imagen_widgets/comfyui_widget.h"
#include "widgets/language_models/claude_widget.h"
#include "widgets/language_models/deepseek_widget.h"
#include "widgets/language_models/gpt_widget.h"

namespace wendral {

void register_builtin_widgets(Registry& registry) {
  // The current package is saved and restored around registration, so the classes registered here
  // are made under kBuiltinPackage while the caller's package is unchanged afterwards.
  const std::string previous = current_package();
  set_current_package(kBuiltinPackage);
  registry.register_module(make_widget_class<ComfyUIWidget>("ComfyUIWidget"));
  registry.register_module(make_widget_class<GPTWidget>("GPTWidget"));
  registry.register_module(make_widget_class<ClaudeWidget>("ClaudeWidget"));
  registry.register_module(make_widget_class<DeepSeekV3Widget>("DeepSeekV3Widget"));
  registry.register_module(make_widget_class<DeepSeekR1Widget>("DeepSeekR1Widget"));
  // The code runner registers through its own function rather than through make_widget_class.
  register_code_runner_widget(registry);
  registry.register_module(make_widget_class<ImageTextFuserWidget>("ImageTextFuserWidget"));
  registry.register_module(make_widget_class<ImageCanvasWidget>("ImageCanvasWidget"));
  registry.register_module(make_widget_class<XWidget>("XWidget"));
  registry.register_module(make_widget_class<Html2ImgWidget>("Html2ImgWidget"));
  registry.register_module(
      make_widget_class<BrannicAnyWidgetCallerWidget>("BrannicAnyWidgetCallerWidget"));
  registry.register_module(
      make_widget_class<CustomAnyWidgetCallerWidget>("CustomAnyWidgetCallerWidget"));
  set_current_package(previous);
}

void register_builtin_widgets() {
  static std::once_flag once;
  // std::call_once runs this once even with concurrent callers; if the body throws, a later call
  // runs it again.
  std::call_once(once, [] {
    // The working directory is captured before any widget class is registered.
    capture_working_directory();
    register_builtin_widgets(WIDGETS);
  });
}

}  // namespace wendral
