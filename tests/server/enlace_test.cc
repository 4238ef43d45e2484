/*
 * Exercises the server object through Invoke by member name, as a client would, and through direct
 * calls on its lists. The open company lives in Process(), shared by every Enlace in the process,
 * so closing it through one object shows in another. The later tests run RunFramed directly, which
 * checks for an open company, opens the data files, runs the work and closes them on every way
 * out. HostEnv records the commands sent to the host; a "K" among them is the trace that the files
 * were closed, so tests clear the record just before the step they measure.
 */
#include "server/enlace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "host/host_env.h"
#include "index/company_files.h"
#include "index/dictionary_writer.h"
#include "server/frame.h"

namespace qv {
namespace {

using testing::ExpectRaises;
using testing::WriteText;

class EnlaceTest : public ::testing::Test {
 protected:
  // Only builds the name, with a trailing slash so that file names can be appended. The directory
  // is not created, which the failing-open test relies on.
  std::string Dir(const char* name) const { return host_.env().root() + "/" + name + "/"; }
  // Call this before Enlace::Create(), which already lists the companies found under DATOS_DIR.
  void Settings(const std::string& values) {
    WriteText(host_.env().user_ini(), "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n" + values);
  }
  // Counts every "K" recorded since the last ClearCommands(), so a test must clear first to
  // measure a single step.
  size_t CountK() const {
    return static_cast<size_t>(std::count(host_.commands().begin(), host_.commands().end(), "K"));
  }
  // A company whose nine data files have one-field dictionaries in the installation
  // directory, marked open as a successful opening leaves it.
  void OpenSmallCompany(const std::string& data_dir) {
    const std::string inst = Dir("inst");
    std::filesystem::create_directories(inst);
    for (const CatalogueFile& f : kCatalogue) {
      DictionaryDef def;
      def.title = std::string(f.base);
      def.fields = {{"CODIGO", DictFieldType::kText, 10, 1}};
      def.segments = {{1, 1, 1, 10}};
      // A failed ASSERT returns from this helper only, not from the test: the company would then
      // stay without its number, and the frame would refuse it as not open.
      ASSERT_TRUE(WriteDictionary(inst + std::string(f.base) + ".QVa", def).ok());
    }
    // Dictionaries are found through the current directory and data files through DataDirectory,
    // so the two can differ. The number is what marks the company open: RequireOpenCompany passes
    // once it is set and raises when it is empty.
    Process().CurrentDirectory = inst;
    Process().Company.DataDirectory = data_dir;
    Process().Company.CompanyNumber = "01";
  }
  // A file counts as open while its slot holds a data handle. All slots are walked, because the
  // indexes are not contiguous with the nine catalogue files: slot 10 is in use too.
  static bool AnyDataFileOpen() {
    for (const FileTable& t : Process().Company.Files) {
      if (t.data) return true;
    }
    return false;
  }

  testing::HostEnv host_;
};

TEST_F(EnlaceTest, CreationSetsTheDefaultsAndListsTheCompanies) {
  const std::string datos = Dir("datos");
  WriteText(datos + "EMPRESA1.QVT", "x");
  WriteText(datos + "otra.qvt", "x");
  WriteText(datos + "notas.txt", "x");
  Settings("DATOS_DIR=" + datos + "\n");
  // A value other than the default, so that finding '/' afterwards proves that creation set it.
  Process().Start.DateSeparator = '-';

  auto e = Enlace::Create();
  EXPECT_EQ(Process().Start.DateSeparator, '/');
  EXPECT_EQ(e->User, "99");
  EXPECT_EQ(e->Channel, 0);
  EXPECT_FALSE(e->EntryInProgress);
  ASSERT_TRUE(e->Empresas);
  // Two of the three files count: the extension matches in either case (.QVT and .qvt), and
  // notas.txt is left out.
  ASSERT_EQ(e->Empresas->Count(), 2);
  EXPECT_EQ(e->Empresas->At(0).str(), datos + "EMPRESA1.QVT");
  EXPECT_EQ(e->Empresas->At(1).str(), datos + "otra.qvt");
  EXPECT_FALSE(e->Empresas->KeyAt(0).has_value());

  // LoadEmpresas refreshes the list in place.
  WriteText(datos + "TERCERA.QVT", "x");
  e->Invoke("LoadEmpresas", InvokeKind::kDefault, {});
  EXPECT_EQ(e->Empresas->Count(), 3);
}

TEST_F(EnlaceTest, GuardBeforeAnyCompanyAndAfterCerrarEmpresa) {
  auto e = Enlace::Create();
  // Drops whatever creation sent, so that the empty record checked below speaks for the refused
  // calls alone.
  host_.ClearCommands();
  // Framed, guard-only and not yet built members alike refuse before touching anything.
  const std::pair<const char*, std::vector<Variant>> calls[] = {
      {"LeerPlan", {Variant::String("430")}},
      {"BuscarImporte", {Variant::Double(5)}},
      {"LeerCartera", {}},
      {"GUID", {Variant::String("000001")}},
  };
  for (const auto& [member, args] : calls) {
    SCOPED_TRACE(member);
    ExpectRaises([&] { e->Invoke(member, InvokeKind::kDefault, args); }, kErrNoCompanyOpen,
                 kServerSource, "Empresa No Abierta ... Abrir Empresa y reintentar");
  }
  EXPECT_TRUE(host_.commands().empty());

  // CerrarEmpresa without an open company succeeds silently.
  e->Invoke("CerrarEmpresa", InvokeKind::kDefault, {});
  // Setting the number alone is enough to pass the guard; no file needs to be open.
  Process().Company.CompanyNumber = "01";
  EXPECT_NO_THROW(RequireOpenCompany());
  // Written in lower case on purpose: member names are matched without regard to case.
  e->Invoke("cerrarempresa", InvokeKind::kDefault, {});
  EXPECT_EQ(Process().Company.CompanyNumber, "");
  ExpectRaises([&] { e->Invoke("LeerPlan", InvokeKind::kDefault, {Variant::String("4")}); },
               kErrNoCompanyOpen);
}

TEST_F(EnlaceTest, CerrarEmpresaClosesForEveryObjectAndEmptiesTheEntry) {
  auto a = Enlace::Create();
  auto b = Enlace::Create();
  // Set once for both objects. Closing through a must make b refuse as well, since neither keeps a
  // company of its own.
  Process().Company.CompanyNumber = "01";
  a->SetEntryInProgress(true);
  a->colApuntes.push_back(std::make_shared<ApunteClass>());
  a->colIva.push_back(std::make_shared<IVAClass>());
  a->colCartera.push_back(std::make_shared<CarteraClass>());
  a->colAnalitica.push_back(std::make_shared<AnaliticaClass>());
  a->colPlan.push_back(std::make_shared<PlanClass>());
  host_.ClearCommands();

  a->CerrarEmpresa();
  EXPECT_EQ(CountK(), 1u);
  EXPECT_FALSE(a->EntryInProgress);
  EXPECT_TRUE(a->colApuntes.empty() && a->colIva.empty() && a->colCartera.empty() &&
              a->colAnalitica.empty());
  EXPECT_EQ(a->colPlan.size(), 1u);  // the readers' lists are not part of the entry
  ExpectRaises([&] { b->Invoke("LeerAsiento", InvokeKind::kDefault, {}); }, kErrNoCompanyOpen);
}

TEST_F(EnlaceTest, EntryInProgressEmptiesTheListsOnlyWhenAnEntryStarts) {
  auto e = Enlace::Create();
  e->colAnalitica.push_back(std::make_shared<AnaliticaClass>());
  e->SetEntryInProgress(true);  // Idle to Building: the lists are emptied first
  EXPECT_TRUE(e->colAnalitica.empty());
  e->colApuntes.push_back(std::make_shared<ApunteClass>());
  e->SetEntryInProgress(true);  // already building: nothing is emptied
  EXPECT_EQ(e->colApuntes.size(), 1u);
  // Ending an entry keeps its lines; it takes ClearEntry, called next, to empty the lists.
  e->SetEntryInProgress(false);
  EXPECT_EQ(e->colApuntes.size(), 1u);
  e->ClearEntry();
  EXPECT_TRUE(e->colApuntes.empty());
}

TEST_F(EnlaceTest, ReleaseClosesFilesButLeavesTheCompanyOpen) {
  Process().Company.CompanyNumber = "07";
  {
    // The inner scope ends the object's life, and the release is what sends the "K". Clearing
    // inside the scope, after creation, leaves only that command to count.
    auto e = Enlace::Create();
    host_.ClearCommands();
  }
  EXPECT_EQ(CountK(), 1u);
  EXPECT_EQ(Process().Company.CompanyNumber, "07");
  auto other = Enlace::Create();
  EXPECT_NO_THROW(RequireOpenCompany());
}

TEST_F(EnlaceTest, ListAccessorsAndCounters) {
  auto e = Enlace::Create();
  auto plan = std::make_shared<PlanClass>();
  // Periods 0 to 14 hold 100 to 114, so each amount tells which period was read.
  for (int period = 0; period < 15; ++period) {
    auto d = std::make_shared<DebeClass>();
    d->Importe = 100 + period;
    plan->coldebe->Append(Variant::Object(d));
  }
  e->colPlan.push_back(plan);
  auto apunte = std::make_shared<ApunteClass>();
  e->colApuntes.push_back(apunte);

  auto call = [&](const char* member, std::vector<Variant> args = {}) {
    return e->Invoke(member, InvokeKind::kDefault, std::move(args)).value;
  };
  EXPECT_EQ(call("ContadorPlan").integer(), 1);
  EXPECT_EQ(call("ContadorApuntes").integer(), 1);
  EXPECT_EQ(call("ContadorIva").integer(), 0);
  EXPECT_EQ(call("Plan", {Variant::Integer(1)}).object(), plan);
  // List indexes start at 1: with one account in the list, both 0 and 2 give Nothing rather than
  // an error.
  EXPECT_TRUE(call("Plan", {Variant::Integer(0)}).IsNothing());
  EXPECT_TRUE(call("Plan", {Variant::Integer(2)}).IsNothing());
  EXPECT_TRUE(call("Extracto", {Variant::Integer(1)}).IsNothing());
  // The account index starts at 1 but the period at 0, so period 1 is the second item, 101, and
  // period 14 the last, 114. A period or account out of range reads as 0.
  EXPECT_EQ(call("PlanDebe", {Variant::Integer(1), Variant::Integer(1)}).dbl(), 101);
  EXPECT_EQ(call("PlanDebe", {Variant::Integer(1), Variant::Integer(14)}).dbl(), 114);
  EXPECT_EQ(call("PlanDebe", {Variant::Integer(1), Variant::Integer(15)}).dbl(), 0);
  EXPECT_EQ(call("PlanDebe", {Variant::Integer(1), Variant::Integer(-1)}).dbl(), 0);
  EXPECT_EQ(call("PlanHaber", {Variant::Integer(1), Variant::Integer(1)}).dbl(), 0);
  EXPECT_EQ(call("PlanDebe", {Variant::Integer(2), Variant::Integer(1)}).dbl(), 0);

  // The object handed out is the one in the list: a change made through it is seen here.
  Variant handed = call("Apunte", {Variant::String("1")});
  handed.object()->Invoke("Importe", InvokeKind::kLet, {Variant::Double(42.5)});
  EXPECT_EQ(e->colApuntes[0]->Importe, 42.5);
  // The text "1" was converted to an index above; text that is no number raises a type mismatch
  // instead of giving Nothing.
  ExpectRaises([&] { call("Apunte", {Variant::String("uno")}); }, kErrTypeMismatch);
}

TEST_F(EnlaceTest, CountersPastSixteenBitsNameTheMemberAndTheWayOut) {
  auto e = Enlace::Create();
  auto call = [&](const char* member, std::vector<Variant> args = {}) {
    return e->Invoke(member, InvokeKind::kDefault, std::move(args)).value;
  };
  // 32767 is the largest signed 16-bit value, so each counter is filled to its last valid count.
  // Asiento carries the item's position, which lets the lookup at the end identify item 32768.
  for (size_t i = 0; i < 32767; ++i) {
    const std::string asiento = std::to_string(i + 1);
    ExtractLineValues line;
    line.Asiento = asiento;
    e->colExtracto.push_back(line);
    e->colApuntes.push_back(std::make_shared<ApunteClass>());
    e->colDatos.push_back(std::make_shared<DatosClass>());
  }
  struct Case {
    const char* member;
    // Kept as a function so that the item is added only after the count of 32767 has been checked.
    std::function<void()> one_more;
    const char* way_out;
  };
  const Case cases[] = {
      {"ContadorExtracto", [&] { e->colExtracto.push_back({.Asiento = "32768"}); },
       "shorter date ranges (LeerExtracto's DesdeFecha and HastaFecha)"},
      {"ContadorApuntes", [&] { e->colApuntes.push_back(std::make_shared<ApunteClass>()); },
       "several entries"},
      {"ContadorDatos", [&] { e->colDatos.push_back(std::make_shared<DatosClass>()); },
       "narrower pattern in LeerDatos"},
  };
  // The count as the object's snapshot holds it; nullopt when the snapshot leaves it out.
  auto snapshot_count = [&](const std::string& member) -> std::optional<int> {
    // The snapshot must not fail because of one counter: past the limit it leaves that name out,
    // while a direct call raises the overflow.
    for (const auto& [name, value] : e->Snapshot()) {
      if (name == member) return value.integer();
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(call(c.member).integer(), 32767);
    EXPECT_EQ(snapshot_count(c.member), 32767);
    c.one_more();
    EXPECT_EQ(snapshot_count(c.member), std::nullopt);
    // Caught by hand because the description is checked in parts: the prefix, the member, the
    // actual count and the advice on how to get fewer items.
    try {
      call(c.member);
      ADD_FAILURE() << "no overflow";
    } catch (const AutomationError& err) {
      EXPECT_EQ(err.number(), kErrOverflow);
      EXPECT_EQ(err.source(), kRuntimeSource);
      const std::string text = err.description();
      EXPECT_EQ(text.rfind("Overflow: ", 0), 0u) << text;
      for (const std::string part : {std::string(c.member), std::string("32768"),
                                     std::string(c.way_out)}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
      }
    }
  }
  // Past the counter's range the items are still there by index.
  Variant last = call("Extracto", {Variant::Long(32768)});
  ASSERT_FALSE(last.IsNothing());
  EXPECT_EQ(last.object()->Invoke("Asiento", InvokeKind::kDefault, {}).value.str(), "32768");
  EXPECT_TRUE(call("Extracto", {Variant::Long(32769)}).IsNothing());
}

TEST_F(EnlaceTest, FrameClosesTheFilesOnEveryWayOut) {
  // The data files are created on opening, but their directory must already exist.
  std::filesystem::create_directories(Dir("datos"));
  OpenSmallCompany(Dir("datos"));
  host_.ClearCommands();

  // Normal return: the files are open during the work and closed after it.
  bool was_open = false;
  // RunFramed hands back the value of the work. Slots 1 and 10 are sampled inside it, the only
  // time the files are open.
  const int result = RunFramed([&] {
    was_open =
        Process().Company.Files[1].data != nullptr && Process().Company.Files[10].data != nullptr;
    return 5;
  });
  EXPECT_EQ(result, 5);
  EXPECT_TRUE(was_open);
  EXPECT_FALSE(AnyDataFileOpen());
  EXPECT_EQ(host_.commands().back(), "K");
  EXPECT_TRUE(std::filesystem::exists(Dir("datos") + "PLANC01.QVd"));

  // An error raised by the work still closes them, and reaches the caller unchanged.
  host_.ClearCommands();
  ExpectRaises([] { RunFramed([]() -> int { throw AutomationError(123, "fallo"); }); }, 123,
               kServerSource, "fallo");
  EXPECT_FALSE(AnyDataFileOpen());
  EXPECT_EQ(host_.commands().back(), "K");
  // The frame closes the files, not the company, so another framed call could follow the error.
  EXPECT_EQ(Process().Company.CompanyNumber, "01");

  // No company: nothing is opened and nothing is sent.
  Process().Company.CompanyNumber.clear();
  host_.ClearCommands();
  bool ran = false;
  ExpectRaises([&] { RunFramed([&] { ran = true; }); }, kErrNoCompanyOpen);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(EnlaceTest, FrameClosesWhatWasOpenedWhenOpeningFails) {
  // The data directory does not exist: the first data file cannot be opened.
  OpenSmallCompany(Dir("no-such-dir"));
  host_.ClearCommands();
  // The work is empty, so the error can only come from opening. The frame must clean up even
  // though the work never ran, and sends exactly one "K".
  EXPECT_THROW(RunFramed([] {}), AutomationError);
  EXPECT_FALSE(AnyDataFileOpen());
  EXPECT_EQ(CountK(), 1u);
}

}  // namespace
}  // namespace qv
