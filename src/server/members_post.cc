// Binding of the posting members (src/post).
#include "post/posting.h"
#include "server/enlace.h"
#include "server/members.h"

namespace qv {

Variant GrabarAsientoMember(Enlace& e, const BoundCall&) {
  return Variant::Integer(GrabarAsiento(e));
}

}  // namespace qv
