#include "widgets/brannic_widgets/image_tools.h"

#include "widgets/not_available.h"

namespace wendral {

namespace {

RecordSchemaRef single_text_output(const char* name) {
  return make_record(RecordSchema{.name = "OutputsSchema",
                                  .fields = {Field{.name = name, .type = FieldType::string()}}});
}

}  // namespace

const WidgetInfo& ImageTextFuserWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "Image Text Fuser",
      .InputsSchema = make_record(RecordSchema{
          .name = "InputsSchema",
          .fields = {Field{.name = "config", .type = FieldType::string(), .default_value = ""}}}),
      .OutputsSchema = single_text_output("url"),
  };
  return info;
}

Json ImageTextFuserWidget::execute(Environ&, const Json&) {
  fail_widget_not_available("Image Text Fuser");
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

Json ImageCanvasWidget::execute(Environ&, const Json&) {
  fail_widget_not_available("Image Canvas");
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

Json Html2ImgWidget::execute(Environ&, const Json&) {
  fail_widget_not_available("HTML to Image");
}

}  // namespace wendral
