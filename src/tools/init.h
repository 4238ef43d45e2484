// Laying out an installation: `qvole57 init [DIR]`, and the embedded default that
// `serve` lays out when no installation is configured.
//
// What is laid out:
//   DIR/         the installation directory: the ten dictionaries, "Moneda.qvf",
//                "Moneda1.qvf" and "IVA03.QVF" (installation_layout.h)
//   DIR/datos/   the data directory, created empty
// and, in the current user's settings file (HivePath(Hive::kCurrentUser)):
//   [SOFTWARE\Quorvel\Veltrano\Settings]  DIRECTORY=DIR/   DATOS_DIR=DIR/datos/
//   [SOFTWARE\Quorvel\Veltrano\Version]   @=5              (only when absent)
//   [Control Panel\International]         iCurrDigits=2    (only when absent)
//
// Guarantees:
//   - Nothing is ever overwritten or removed. A file that already exists (found without
//     regard to case) is left as it is; when its bytes differ from the default it is
//     reported as kept. A file is created under a temporary name and linked into place
//     only if no file of that name appeared meanwhile, so two inits racing never clobber
//     each other and a reader never sees a half-written file. The data directory's
//     contents are never touched.
//   - Running it twice changes nothing: the second run creates no file and, when the
//     settings already hold these values, does not rewrite the settings file at all.
//   - DIR is made absolute (relative to the working directory) and ends with "/".
//     A DIR whose settings value could not be read back by the server (a line break, a
//     character Windows-1252 cannot hold, or a DATOS_DIR value of 255 bytes or more) is
//     refused before anything is written.
//
// Which directory. With DIR given, the settings are pointed at DIR (the old values are
// reported). Without DIR, when the user's settings already name an installation
// (DIRECTORY), that installation is completed and the settings are kept; otherwise the
// default directory is used: <per-user data folder>/Quorvel/Veltrano/5/install/, where
// the per-user data folder is $QVOLE57_LOCAL_APPDATA, else ${XDG_DATA_HOME:-~/.local/share}.
//
// Paths. init works on the OS side: DIR, the paths it reports and the values it writes
// to the settings file are UTF-8 (the server reads those values back as Windows-1252).
//
// Thread-safety: one caller at a time per process; safe against other processes as
// described above (the settings file is replaced atomically, last writer wins).
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace qv {

struct InitOutcome {
  std::string install_dir;             // absolute, ends with "/"
  std::string data_dir;                // absolute, ends with "/"
  std::vector<std::string> created;    // paths of the files and directories made
  std::vector<std::string> kept;       // existing files that differ from the defaults
  std::vector<std::string> settings;   // one line per setting written: "NAME=value (was ...)"
};

// "<per-user data folder>/Quorvel/Veltrano/5/install/", or empty when the per-user data
// folder cannot be named.
std::string DefaultInstallationDirectory();

// Lays out the installation in dir and points the user's settings at it (DIRECTORY and
// DATOS_DIR follow dir; Version and iCurrDigits are written when absent).
Status LayOutInstallation(const std::string& dir);
Status LayOutInstallation(const std::string& dir, InitOutcome* outcome);

// The whole of `qvole57 init [DIR]` without the printing: dir empty means "no DIR given"
// (see above).
Result<InitOutcome> RunInitFor(const std::string& dir);

}  // namespace qv
