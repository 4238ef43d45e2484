/*
 * Builds the links table's dictionary definition on the first call and returns that same constant
 * object from then on.
 */
#include "tableengine/guid_links.h"

namespace qv {

const DictionaryDef& GuidLinksDictionary() {
  static const DictionaryDef def = [] {
    DictionaryDef d;
    d.title = "ENLACES DE DOCUMENTOS";
    d.fields = {{"ASIENTO", DictFieldType::kText, 12, 1}, {"GUID", DictFieldType::kText, 40, 2}};
    d.segments = {{1, 1, 1, 12}};
    return d;
  }();
  return def;
}

}  // namespace qv
