// TextBuilder: the product's text accumulator, rebuilt.
//
// It gathers a text piece by piece and answers two questions about it: whether the text
// gathered so far contains a given text, and what the whole text is. The configuration
// writer of the company header builds every new configuration text with one fresh
// instance. Texts are byte strings (the server's Windows-1252 bytes); nothing is
// converted, trimmed or interpreted.
//
// Thread-safety: an instance is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class TextBuilder {
 public:
  // Adds piece at the end of the text.
  void Append(std::string_view piece);
  // Whether piece occurs anywhere in the text gathered so far (an empty piece always does).
  bool Contains(std::string_view piece) const;
  // The text gathered so far.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qv
