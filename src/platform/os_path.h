// Paths inside the server and paths at the operating system.
//
// Inside the server a path is text like any other: Windows-1252 bytes. It comes from
// the settings (already Windows-1252), from an environment folder (converted when read,
// see special_folders.h), from a client, or from a tool's command line (converted at the
// tool's entry). It travels to clients converted to UTF-8 at the wire like every text.
//
// The file system names files in UTF-8. A server path becomes an OS path only where it
// is handed to the kernel or a library that opens files (open, stat, opendir, mkdir,
// rename, unlink, mdb_env_open): OsPath there, nowhere else. Names read back from the
// OS (directory entries) become server names through ServerPath; a name Windows-1252
// cannot hold has no server form, no client could name it, and the listing skips it.
//
// A few paths never enter the server and stay UTF-8 throughout: the settings files
// (HivePath) and the socket path of `serve`/`shell`.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Windows-1252 server path -> UTF-8 OS path. Every byte has a form, so it cannot fail;
// ASCII paths are unchanged.
std::string OsPath(std::string_view path);

// UTF-8 OS name -> Windows-1252 server name; nullopt when the name is not valid UTF-8
// or holds a character Windows-1252 cannot hold.
std::optional<std::string> ServerPath(std::string_view os_name);

}  // namespace qv
