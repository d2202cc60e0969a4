/*
 * Chooses the route for a GPT turn: OpenAI directly when uses_openai_directly() is true, otherwise
 * the platform widget of a model listed in kModels. make_config lets a name outside the list
 * through validation when an OpenAI base URL is configured. execute refuses an image for a listed
 * model that cannot read images.
 */
#include "widgets/language_models/gpt_widget.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "widgets/language_models/llm_chat.h"
#include "widgets/language_models/llm_records.h"
#include "widgets/language_models/openai_chat.h"

namespace wendral {

namespace {

struct GptModel {
  const char* name;
  const char* platform_widget_id;
  bool reads_images;
};

// These are the four choices the record allows for `model`; reads_images false makes an image
// input an error for that model.
constexpr std::array<GptModel, 4> kModels = {{
    {"gpt-3.5-turbo", "1744214024104448000", false},
    {"gpt-4o", "1744214024104448199", true},
    {"gpt-4o-mini", "1744218088699597788", true},
    {"gpt-4-turbo", "1744214047475109888", true},
}};

// A linear search that gives nullptr for any name outside the four, which execute treats as an
// unknown model.
const GptModel* find_model(const std::string& name) {
  for (const GptModel& model : kModels)
    if (name == model.name) return &model;
  return nullptr;
}

}  // namespace

const WidgetInfo& GPTWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "GPT",
      .CATEGORY = "Large Language Model/OpenAI GPT",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema", .fields = llm_records::chat_fields(true)}),
      .OutputsSchema = llm_records::reply_outputs(),
  };
  return info;
}

Json GPTWidget::make_config(Json inputs) const {
  // The record checks `model` against its four choices; a server named by OPENAI_BASE_URL may
  // serve any other name, which then passes through as given.
  std::optional<Json> own_model;
  if (inputs.is_object() && configured_openai_base_url()) {
    auto it = inputs.find("model");
    if (it != inputs.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
        !find_model(it->get<std::string>())) {
      // The unknown name is swapped for "gpt-4o" so the base validation accepts it, then put back
      // into the built config. For example, "llama3" validates as "gpt-4o" and ends up as
      // "llama3".
      own_model = std::exchange(*it, Json("gpt-4o"));
    }
  }
  Json config = BaseWidget::make_config(std::move(inputs));
  if (own_model) config["model"] = std::move(*own_model);
  return config;
}

Json GPTWidget::execute(Environ& environ, const Json& config) {
  ChatTurn turn = prepare_chat_turn(environ, config, kGptChat);
  const std::string model = config.value("model", std::string("gpt-4o"));
  const GptModel* known = find_model(model);
  const std::string image = chat_input_image(config);
  const bool direct = uses_openai_directly();

  std::string image_url;
  if (!image.empty()) {
    // Only listed models are checked, so an unknown name served through the direct route may take
    // an image.
    if (known && !known->reads_images)
      throw std::invalid_argument("the gpt model does not support image input");
    image_url = direct ? openai_image_url(image) : platform_image_url(image);
  }

  Json reply;
  if (direct) {
    OpenAIClient client = make_openai_client();
    reply = run_chat_on_openai(client, turn, model, config.value("stream", false), image_url,
                               progress_callback());
  } else {
    // An unknown name has no platform widget id, so it can only run on the direct OpenAI route.
    if (!known)
      throw std::invalid_argument("model '" + model +
                                  "' has no platform widget; set OPENAI_BASE_URL to a server "
                                  "that serves it");
    reply = run_chat_on_platform(environ, turn, known->platform_widget_id, image_url);
  }
  remember_chat_turn(environ, turn, reply);
  return Json{{"reply", std::move(reply)}};
}

}  // namespace wendral
