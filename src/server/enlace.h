// Enlace: the server's one creatable class, through which clients reach a company's
// books.
//
// Creation (Create) sets the process-wide DateSeparator to "/", the object's user to
// "99" and loads the company list into Empresas; an error raised there makes the
// creation fail. Release (Release, also run by the destructor) closes every data file
// and sends the index engine "K"; the company stays open for the other objects of the
// process.
//
// Every member of the type library's Enlace class answers through Call:
//   - members that work on the records run in the frame of server/frame.h (company
//     guard, data files opened, work, data files closed on every exit);
//   - members that work on side tables or on the object's own state run after the
//     company guard alone;
//   - the others run directly.
// A member whose work is not part of this build still checks its guard, then raises
// kErrNotImplemented (source kServerSource, "Miembro no implementado: " + its name).
//
// Per-object state: the public variable Empresas, and the state the subsystems fill
// (state/enlace_state.h: result and entry lists, channel, user, the entry's date and
// number), which Enlace is. The lists hold the very objects handed to clients, so a
// change a client makes to one is seen here.
//
// The member table (enlace.cc) binds each member to its typed function; the functions
// that unpack a BoundCall for a member are grouped by subsystem in members_*.cc and
// declared in server/members.h.
//
// Thread-safety: the server's one thread, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/collection.h"
#include "automation/dispatch_object.h"
#include "state/enlace_state.h"

namespace qv {

inline constexpr const char* kNotImplementedText = "Miembro no implementado: ";

class Enlace final : public DispatchObject, public EnlaceState {
 public:
  // Creates an object as a client's creation does (see above).
  static std::shared_ptr<Enlace> Create();
  Enlace();
  ~Enlace() override;

  // Closes the data files and sends the index engine "K". Harmless when nothing is open.
  void Release();
  void OnClientsReleased() override { Release(); }

  // CerrarEmpresa: closes the data files, sends "K", closes the company and empties the
  // entry under construction.
  void CerrarEmpresa();

  std::vector<std::pair<std::string, Variant>> Snapshot() override;

  // Whether the member at that place of the interface is part of this build (the others
  // answer kErrNotImplemented).
  static bool MemberBuilt(int member);

  // For tests of the answer of a member not part of this build: while alive, the member
  // at that place of the interface is one (its guard still runs). One at a time, and
  // only while no call runs.
  class UnbuiltMemberForTest {
   public:
    explicit UnbuiltMemberForTest(int member);
    ~UnbuiltMemberForTest();
    UnbuiltMemberForTest(const UnbuiltMemberForTest&) = delete;
    UnbuiltMemberForTest& operator=(const UnbuiltMemberForTest&) = delete;

   private:
    int member_;
    Variant (*fn_)(Enlace&, const BoundCall&);
  };

  // The public variable Empresas; reading it through the dispatcher creates an empty
  // collection when it holds no object.
  std::shared_ptr<Collection> Empresas;

  // Refills Empresas with the company list (the full path of every company header).
  void LoadEmpresas();

 protected:
  Variant Call(const BoundCall& call) override;

 private:
  bool released_ = false;
};

}  // namespace qv
