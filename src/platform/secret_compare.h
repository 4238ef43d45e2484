// Comparing secrets (tokens, session cookies) without telling where they differ.
//
// ConstantTimeEquals takes time that depends only on the two lengths, never on the
// position of the first differing byte, so a peer timing refused attempts learns nothing
// of the secret's bytes.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace qv {

bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qv
