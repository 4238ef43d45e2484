/*
 * Maps a message number to its fixed Windows-1252 text without needing a session. The literals
 * repeat those of kMessages in state/startup.cc, so a change to one belongs in both.
 */
#include "state/message_texts.h"

namespace qv {

std::string IndexMessage(int k) {
  switch (k) {
    case kMsgFileInUse:
      return "Archivo en uso por otro proceso";
    case kMsgIndexErrorNo:
      return "ERROR INDEXADOS N\xBA";
    case kMsgReindexFile:
      return "Error indexados... Reindexar Archivo";
    case kMsgIndexProtection:
      return "Error de protecci\xF3n en indexados ... Debe Reiniciar Windows";
    case kMsgMissing:
      return "inexistente";
    case kMsgInvalidFileName:
      return "NOMBRE DE ARCHIVO INVALIDO";
    case kMsgTable:
      return "TABLA";
    case kMsgFileCreation:
      return "CREACI\xD3N ARCHIVO";
    // Numbers without a case, kMsgUntitledAccount among them, give an empty text.
    default:
      return "";
  }
}

}  // namespace qv
