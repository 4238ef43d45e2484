// Points this process's machine at a folder of a benchmark's own: the settings hives, the
// special folders and the home the installation layout reads are all under root, so a
// benchmark never reads or writes the user's own settings or books.
#pragma once

#include <cstdlib>
#include <string>

namespace qv::bench {

inline void PointMachineAt(const std::string& root) {
  ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
  ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
  ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
  ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
  ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace qv::bench
