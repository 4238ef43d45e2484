// Special folders: the Linux stand-ins for the system folders the product lives under.
//
//   kLocalAppData   ${XDG_DATA_HOME:-$HOME/.local/share}, override $QVOLE57_LOCAL_APPDATA
//   kCommonAppData  /var/lib,   override $QVOLE57_COMMON_APPDATA
//   kProgramFiles   /opt,       override $QVOLE57_PROGRAM_FILES
//   kAppData        same as kLocalAppData (the fallback folder)
//
// Paths are returned without a final "/", as server paths (Windows-1252, see
// os_path.h). An empty result means the folder cannot be named: no HOME and no
// override, or a folder whose name Windows-1252 cannot hold.
//
// Thread-safety: reads the environment at every call.
#pragma once

#include <string>

namespace qv {

enum class SpecialFolder {
  kLocalAppData = 0x1C,
  kAppData = 0x1A,
  kCommonAppData = 0x23,
  kProgramFiles = 0x26
};

std::string SpecialFolderLocation(SpecialFolder folder);

}  // namespace qv
