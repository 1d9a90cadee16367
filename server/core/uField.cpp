/*
 * Turns a dataset field into the text the server sends. Text blob content is repaired to valid
 * UTF-8, whichever variant holds it; other types use the field's own text.
 */
#include "server/core/uField.h"

#include <variant>

#include "platform/text/Utf8.h"

namespace ostrel::methods {

std::string FieldAsText(const data::Field* field) {
  if (field == nullptr) return {};
  if (!data::isTextBlob(field->type())) return field->asText();
  if (const auto* bytes = std::get_if<data::Bytes>(&field->value)) return text::toValidUtf8(bytes->data);
  if (const auto* textValue = std::get_if<std::string>(&field->value)) return text::toValidUtf8(*textValue);
  return field->asText();
}

}  // namespace ostrel::methods
