// Whole-file helpers of the tests: a file's bytes written or read in one call, with no
// code page or line-end translation. A file that cannot be read reads as empty.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qv::test {

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace qv::test
