/*
 * Three widgets. Image Text Fuser composes its JSON config locally with add_content_to_image,
 * writes the PNG to a temporary file and returns the URL of the uploaded file. Image Canvas and
 * HTML to Image pass their inputs on to widget runs on the platform and turn the answer into their
 * output. Each static_info builds its WidgetInfo on first call and returns that same object
 * afterwards.
 */
#include "widgets/brannic_widgets/image_tools.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/wendral_exception.h"
#include "infra/files.h"
#include "infra/settings_registry.h"
#include "infra/uuid.h"
#include "utils/local_files.h"
#include "utils/platform_client.h"
#include "widgets/brannic_widgets/image_io.h"
#include "widgets/brannic_widgets/image_text_fuser.h"

namespace wendral {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHtml2ImgWidgetId = "1850127954369142784";
constexpr const char* kImageCanvasWidgetId = "1845041961570201600";
// The fuser's PNG waits here, inside the data directory, for its upload: the store only takes
// files from there.
constexpr const char* kFuserTempFolder = "tmp";

// The older widget run, which always goes to the production host whatever BRANNIC_DEPLOY says.
PlatformAnswer platform_widget_run_v1(const std::string& widget_id, const Json& input,
                                      const Json& extra_headers) {
  // Trailing slashes are trimmed so joining the path never gives a doubled slash.
  std::string host = setting_value(settings::kBrannicOpenapiHost);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return post_platform_run(host + "/public/v1/widget/run", "widget_id", widget_id, input,
                           extra_headers);
}

// Removes the file when it goes out of scope, whatever happened to it meanwhile.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
  // Errors are ignored, so a file that was never written, or is already gone, does not make the
  // destructor throw.
  ~RemovedOnExit() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // Not copyable, so exactly one owner removes the file.
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;

 private:
  fs::path path_;
};

// An outputs schema with one string field called `name`.
RecordSchemaRef single_text_output(const char* name) {
  return make_record(RecordSchema{.name = "OutputsSchema",
                                  .fields = {Field{.name = name, .type = FieldType::string()}}});
}

}  // namespace

const WidgetInfo& ImageTextFuserWidget::static_info() {
  // A function-local static, so C++ builds it once even when the first calls come from several
  // threads.
  static const WidgetInfo info{
      .NAME = "Image Text Fuser",
      .InputsSchema = make_record(RecordSchema{
          .name = "InputsSchema",
          .fields = {Field{.name = "config", .type = FieldType::string(), .default_value = ""}}}),
      .OutputsSchema = single_text_output("url"),
  };
  return info;
}

Json ImageTextFuserWidget::execute(Environ&, const Json& config) {
  // The config arrives as JSON text inside a string field; at throws when the field is missing,
  // and get throws when it is not a string.
  const std::string text = config.at("config").get<std::string>();
  std::optional<Json> document = try_parse_json(text);
  // The message repeats the whole config text.
  if (!document) throw std::runtime_error("config is not a JSON document: " + text);
  const std::string png = encode_png(add_content_to_image(*document));
  // A random hex name keeps concurrent runs from writing the same file.
  const fs::path file = fs::path(kFuserTempFolder) / ("image_text_fuser_" + uuid4_hex() + ".png");
  // The guard is created before the write, so a failing write or upload still removes the file.
  RemovedOnExit removed(file);
  write_file_atomic(file, png);
  // The upload finishes before this returns, and only then does the guard remove the file.
  return Json{{"url", upload_file_to_brannic(file)}};
}

const WidgetInfo& ImageCanvasWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "Image Canvas",
      .CATEGORY = "Image Processing/Image Canvas",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema",
                       .fields = {Field{.name = "config", .type = FieldType::string()}}}),
      .OutputsSchema = single_text_output("image"),
  };
  return info;
}

Json ImageCanvasWidget::execute(Environ& environ, const Json& config) {
  // Only the config value is forwarded, through the older run endpoint, with the environment's
  // platform headers.
  PlatformAnswer answer = platform_widget_run_v1(
      kImageCanvasWidgetId, Json{{"config", config.at("config")}}, brannic_headers_of(environ));
  const Json& body = answer.body;
  // Success needs an object body whose success is exactly true and whose result is present and not
  // null.
  if (body.is_object() && body.value("success", Json(false)) == Json(true) &&
      body.contains("result") && !body["result"].is_null())
    return parse_platform_result(body);
  // Otherwise the platform's error_message, as text or dumped JSON, becomes the exception's
  // detail, or there is no detail when it is absent.
  const Json traceback = body.is_object() ? body.value("error_message", Json(nullptr)) : nullptr;
  throw WendralException(
      error_codes::kWidgetExecution, error_heads::kWidgetExecution,
      "error when executing Image Canvas Widget. ",
      traceback.is_null()
          ? std::nullopt
          : std::optional<std::string>(traceback.is_string() ? traceback.get<std::string>()
                                                             : dumps(traceback)));
}

const WidgetInfo& Html2ImgWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "HTML to Image",
      .CATEGORY = "Image Processing/HTML to Image",
      .BRANNIC_WIDGET_NAME = "@brannic/1850127954369142784",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema",
                       .fields =
                           {
                               Field{.name = "html_str",
                                     .type = FieldType::string(),
                                     .default_value = "",
                                     .description = "The HTML string to convert to an image"},
                               Field{.name = "width",
                                     .type = FieldType::integer(),
                                     .default_value = 800,
                                     .description = "The width of the image",
                                     .ge = 16,
                                     .le = 8192},
                               Field{.name = "height",
                                     .type = FieldType::integer(),
                                     .default_value = 600,
                                     .description = "The height of the image",
                                     .ge = 16,
                                     .le = 8192},
                           }}),
      .OutputsSchema = single_text_output("image"),
  };
  return info;
}

Json Html2ImgWidget::execute(Environ& environ, const Json& config) {
  Json input = Json::object();
  // at throws if any of the three inputs is missing; nothing else is forwarded.
  for (const char* key : {"html_str", "width", "height"}) input[key] = config.at(key);
  PlatformAnswer answer =
      platform_widget_run(kHtml2ImgWidgetId, input, brannic_headers_of(environ));
  // A non-200 status is not thrown: the dumped body is returned as the image output.
  if (answer.status != 200) return Json{{"image", dumps(answer.body)}};
  Json result = parse_platform_result(answer.body);
  // A result without an image key gives null.
  return Json{
      {"image", result.is_object() && result.contains("image") ? result["image"] : nullptr}};
}

}  // namespace wendral
