// The document links table "GUID1": the one table that exists only for the table engine.
//
// Dictionary "GUID1.QVa" (title "ENLACES DE DOCUMENTOS"):
//   field  name     type  width  offset  code
//   1      ASIENTO  text  12     0       1     the entry, as the client gave it
//   2      GUID     text  40     12      2     the document identifier
//   index 1: field 1 (12 characters). Record length 52.
// Data file dir "GUID1" nn ".QVd", index dir "GUID1" nn ".QVC".
//
// `init` lays the dictionary out with the others; the table engine writes it into the
// installation directory itself when an installation lacks it (an older one), so the
// table can be created on first use. docs/files.md describes the same layout.
//
// Thread-safety: constant data.
#pragma once

#include "index/dictionary_writer.h"

namespace qv {

inline constexpr char kGuidLinksBase[] = "GUID1";

const DictionaryDef& GuidLinksDictionary();

}  // namespace qv
