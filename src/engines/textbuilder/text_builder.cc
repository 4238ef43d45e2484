/*
 * Pieces are joined and searched as raw bytes, so matching is exact and case-sensitive.
 */
#include "engines/textbuilder/text_builder.h"

namespace qv {

void TextBuilder::Append(std::string_view piece) { text_.append(piece); }

bool TextBuilder::Contains(std::string_view piece) const {
  return text_.find(piece) != std::string::npos;
}

}  // namespace qv
