// The installation: where the accounting product, its data and its auxiliary files live,
// found through the product's settings and the special folders.
//
// Settings live under the key "SOFTWARE\Quorvel\Veltrano\Settings" (or
// "SOFTWARE\Quorvel\Veltrano\<subkey>") of the current user's hive, or of the local
// machine's hive once Process().UseMachineSettings is set. They are read afresh at every
// call and never written here; a value that cannot be read gives the caller's default.
//
// Paths use "/" as separator; every directory this unit returns or builds ends with "/"
// (InstallDirectory and the directories taken from settings get one when the setting
// lacks it). Existing files are found without regard to case (platform/file_names.h).
// Texts are the server's Windows-1252 bytes.
//
// The folders:
//   per-user data folder   SpecialFolderPath(kLocalAppData, kAppData) + "/Quorvel/Veltrano/5"
//   all-users data folder  SpecialFolderPath(kCommonAppData, kAppData) + "/Quorvel/Veltrano/5"
//   default installation   SpecialFolderPath(kProgramFiles, kProgramFiles) + "/Veltrano/"
//   default directory of an auxiliary file: the per-user data folder + "/", and for the
//   setting "Con_Dir" that folder + "/Conceptos/".
//
// Thread-safety: none needed (the server runs one thread); every function reads the
// settings, the environment and the file system afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/settings_store.h"
#include "platform/special_folders.h"

namespace qv {

struct Books;

// The key path of the product's settings ("SOFTWARE\Quorvel\Veltrano\Settings") or of
// one of its subkeys, as the settings store names sections (no final backslash).
std::string SettingsKeyPath(std::string_view subkey = "");

// A value of the product's settings in the hive in effect; `def` when it cannot be read
// (missing, 255 bytes or more, not representable). An empty name reads the key's
// default value.
std::string ReadSetting(std::string_view name, std::string_view subkey = "",
                        std::string_view def = "");
// The same in a given hive, whatever UseMachineSettings says.
std::string ReadSettingIn(Hive hive, std::string_view name, std::string_view subkey = "",
                          std::string_view def = "");

// Whether writing calls sync what they wrote: the setting "Durable" of the Settings key;
// only "0" turns syncing off.
bool SettingsDurable();

// The largest attached document posting copies, in bytes: the setting
// "MaxAttachmentBytes" of the Settings key, a whole number of bytes from 1 on;
// kDefaultMaxAttachmentBytes when it is absent or holds anything else.
inline constexpr uint64_t kDefaultMaxAttachmentBytes = uint64_t{64} << 20;  // 64 MiB
uint64_t MaxAttachmentBytes();

// The folder's path without a final "/"; the fallback folder's when the first cannot be
// named; empty when neither can.
std::string SpecialFolderPath(SpecialFolder id, SpecialFolder fallback);

// The per-user (all-users) data folder, created when missing, followed by "/" and the
// name; no second "/" when the name begins with one.
std::string UserDataPath(std::string_view name);
std::string CommonDataPath(std::string_view name);

// The setting "Directory", default the Program Files folder + "/Veltrano/".
std::string InstallDirectory();

// Creates the directory and every missing parent; errors are ignored (a directory that
// cannot be made shows up later as a failing file access). One final "/" is allowed.
void MakeDirectories(std::string_view path);

// The full path of an auxiliary file (the VAT types file, the currency file):
//  - a file whose characters 6-7 (counting from 1) are the open company's number is the
//    company's: DataDirectory + file;
//  - otherwise the directory of the setting; when the setting is empty, the default
//    directory of an auxiliary file (created), seeded with the installation's copy of
//    the file when its own copy is missing or empty;
//  - the path is tried by opening the file (created empty when absent); when that fails,
//    a message is shown and the default directory's path is returned instead.
// An empty file name returns the setting's directory (possibly empty).
std::string ResolveFile(const Books& books, std::string_view setting, std::string_view file);

// Whether ResolveFile takes file as the open company's (characters 6-7 are its number).
bool IsCompanyFileName(const Books& books, std::string_view file);

// The directories ResolveFile(setting, file) depends on for a file that is not the open
// company's, as it names them (ending with "/"): `lookup`, where it looks for the file
// (the setting's directory, or the default directory of an auxiliary file when the
// setting is empty), and `made`, the per-user data folder, which it creates in every
// call. Reads the setting; creates nothing.
struct AuxiliaryDirectories {
  std::string lookup;
  std::string made;
};
AuxiliaryDirectories AuxiliaryDirectoriesOf(std::string_view setting);

// ResolveFile("Con_Dir", file); a missing or empty file there is seeded from the
// installation's copy, else from the all-users data folder's copy.
std::string ConceptFile(const Books& books, std::string_view file);

// The path where ConceptFile(file) looks first and which it returns, without a search
// or seeding, when a file with content is there under that exact name; empty for a file
// of the open company (or an empty name), which take ConceptFile's whole way. Reads the
// setting, and with the setting given makes the per-user data folder, as ConceptFile does.
std::string ConceptFileInPlace(const Books& books, std::string_view file);

// ConceptFile(file), and into content up to max_bytes of the file found (empty when it
// cannot be read). A file already in place with content costs one opening: the lookups,
// trial opening and seeding of ConceptFile are made only when it is not.
std::string ReadConceptFile(const Books& books, std::string_view file, size_t max_bytes,
                            std::string* content);

// Splits a path at its last "/": dir gets everything up to and including it (empty when
// there is none), name the rest. When the name has a "." followed by exactly three
// characters, ext gets those three and name loses them and the "."; otherwise ext is left
// as it was. ext may be null.
void SplitPath(std::string_view path, std::string& dir, std::string& name,
               std::string* ext = nullptr);

}  // namespace qv
