// VAT types: the type codes, the types file read without an open company (records, the
// end of the file, an unreadable file), the search of a type by its total rate, and the
// search of an invoice in the VAT register.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "company/installation.h"
#include "index/company_files.h"
#include "platform/forwarding_file_system.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "read/read_fixture_support.h"
#include "read/vat_types.h"
#include "automation/automation_error.h"
#include "tools/installation_layout.h"
#include "state/process_state.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::ReadFixture;
using testing::Row;

class VatTypesTest : public ReadFixture {
 protected:
  // Replaces the VAT types file the server resolves with these bytes.
  void WriteVatFile(const std::string& bytes) {
    testing::WriteText(ResolveFile(Process().Company, kVatTypesSetting, kVatTypesFileName), bytes);
  }
};

TEST_F(VatTypesTest, ValTIVATurnsCodesIntoTypeNumbers) {
  const struct {
    const char* code;
    int32_t number;
  } cases[] = {
      {"07", 7},   {"99", 99}, {" 7", 7},   {"A0", 100}, {"A9", 109},  {"B0", 110},
      {"C3", 123}, {"Ax", 100}, {"7", 0},   {"007", 0},  {"", 0},      {"-1", -1},
  };
  for (const auto& c : cases) {
    const json response = Invoke("ValTIVA", {c.code});
    ASSERT_TRUE(response.contains("result")) << c.code << ": " << response.dump();
    EXPECT_EQ(response["result"]["value"], c.number) << c.code;
    EXPECT_EQ(response["result"]["byref"]["Des"], c.code);
  }
}

TEST_F(VatTypesTest, TiposIvaReadsTheTypesFileWithoutAnOpenCompany) {
  Call("CerrarEmpresa");
  const struct {
    int index;
    const char* tipo;
    const char* description;  // before padding to 25
    double cuota, recargo;
  } cases[] = {
      {3, "03", "IVA 4%", 4, 0},
      {8, "08", "IVA 16% + REC. 4%", 16, 4},
      {5, "05", "IVA 10% + REC. 1,4%", 10, 1.4f},
      // Records that hold no type: beyond the end of the file, or below 1.
      {105, "105", "", 0, 0},
      {0, "00", "", 0, 0},
      {-1, "-01", "", 0, 0},
  };
  for (const auto& c : cases) {
    const json t = Call("TiposIva", {c.index});
    ASSERT_EQ(t["class"], "TipoIvaClass") << c.index;
    const json& p = Props(t);
    EXPECT_EQ(p["Tipo"], c.tipo) << c.index;
    std::string description = c.description;
    description.resize(25, ' ');
    EXPECT_EQ(p["Descripci\u00f3n"], description) << c.index;
    EXPECT_EQ(p["Cuota"].get<double>(), c.cuota) << c.index;
    EXPECT_EQ(p["Recargo"].get<double>(), c.recargo) << c.index;
  }
}

TEST_F(VatTypesTest, TypesFromOneHundredOnKeepTheirNumberAndCutRecordsReadAsFarAsTheyGo) {
  std::vector<VatType> types;
  for (int n = 1; n <= 105; ++n) types.push_back({"TIPO " + std::to_string(n), 1.0f * n, 0.5f});
  // A record cut short after its description: the rates read as zero.
  WriteVatFile(EncodeVatTypesFile(types) + std::string("CORTADO") + std::string(18, ' '));

  const json t105 = Props(Call("TiposIva", {105}));
  EXPECT_EQ(t105["Tipo"], "105");
  EXPECT_EQ(t105["Descripci\u00f3n"], "TIPO 105" + std::string(17, ' '));
  EXPECT_EQ(t105["Cuota"].get<double>(), 105);
  EXPECT_EQ(t105["Recargo"].get<double>(), 0.5);

  const json cut = Props(Call("TiposIva", {106}));
  EXPECT_EQ(cut["Descripci\u00f3n"], "CORTADO" + std::string(18, ' '));
  EXPECT_EQ(cut["Cuota"].get<double>(), 0);
  EXPECT_EQ(cut["Recargo"].get<double>(), 0);
}

TEST_F(VatTypesTest, FindVatTypeByRateComparesTheTotalRateInSinglePrecision) {
  // The installation's types: 7 is 16 %, 8 is 16 % + 4 %, 4 is 21 % + 5.2 %, 11 exempt.
  const struct {
    const char* rate;
    int32_t type;
  } cases[] = {
      {"20", 8}, {"16", 7}, {"26.2", 4}, {"21", 1}, {"0", 11}, {"99", 0}, {"", 11}, {"abc", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(FindVatTypeByRate(c.rate), c.type) << c.rate;
}

TEST_F(VatTypesTest, RecordsBeyondTheEndOfTheFileMatchNoRate) {
  WriteVatFile(EncodeVatTypesFile({{"IVA 21%", 21, 0}, {"IVA 10%", 10, 0}}));
  EXPECT_EQ(FindVatTypeByRate("10"), 2);
  EXPECT_EQ(FindVatTypeByRate("0"), 0);
}

// Every answer of the three readers for a spread of records and rates, as one text per
// answer, so two readings compare in one expectation.
std::vector<std::string> AllAnswers() {
  std::vector<std::string> out;
  for (int32_t n : {-1, 0, 1, 2, 3, 150, 299, 300, 301, 302, 400}) {
    const std::shared_ptr<TipoIvaClass> t = TiposIva(n);
    const std::optional<VatTypeRates> r = ReadVatType(n);
    out.push_back(t->Tipo + "|" + t->Descripción + "|" + std::to_string(t->Cuota) + "|" +
                  std::to_string(t->Recargo) + "|" +
                  (r ? std::to_string(r->rate) + "+" + std::to_string(r->surcharge) : "none"));
  }
  for (const char* rate : {"21", "10.5", "150.5", "300.5", "301.5", "0", "abc"}) {
    out.push_back(std::string(rate) + "=" + std::to_string(FindVatTypeByRate(rate)));
  }
  return out;
}

// The copy kept between calls answers what a reading of the file afresh answers (another
// file system than the real one reads afresh every time): every record, the cut one at
// the end, the ones beyond it, and the search by rate within and past type 300.
TEST_F(VatTypesTest, KeptTypesAnswerAsTheFileReadAfresh) {
  std::vector<VatType> types;
  for (int n = 1; n <= 301; ++n) types.push_back({"TIPO " + std::to_string(n), 1.0f * n, 0.5f});
  WriteVatFile(EncodeVatTypesFile(types) + std::string("CORTADO"));

  std::vector<std::string> afresh;
  {
    testing::ForwardingFileSystem files;
    ScopedPlatform other({&files, &sink_, IniSettingsStore(), &clock_});
    afresh = AllAnswers();
  }
  ASSERT_EQ(afresh.back(), "abc=0");
  EXPECT_EQ(afresh[afresh.size() - 4], "300.5=300");
  EXPECT_EQ(afresh[afresh.size() - 3], "301.5=0");  // beyond the types searched
  EXPECT_EQ(AllAnswers(), afresh);
  EXPECT_EQ(AllAnswers(), afresh);  // from the kept copy
}

// Another program's change to the types file (written in place, replaced through a
// rename, removed) is read at the next call after the kept copy served.
TEST_F(VatTypesTest, AChangeByAnotherProgramIsReadAtTheNextCall) {
  const std::string path = ResolveFile(Process().Company, kVatTypesSetting, kVatTypesFileName);
  const std::string installed = testing::ReadText(path);  // the installation's copy
  const std::string before = EncodeVatTypesFile({{"IVA 5%", 5, 0}, {"IVA 10%", 10, 1}});
  const struct {
    const char* change;
    std::function<void()> make;
    float rate;      // type 1 afterwards
    int32_t type10;  // FindVatTypeByRate("11") afterwards
  } cases[] = {
      {"written in place",
       [&] {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         const float four = 4;
         f.seekp(25);
         f.write(reinterpret_cast<const char*>(&four), sizeof four);
       },
       4, 2},
      {"replaced through a rename",
       [&] {
         testing::WriteText(path + ".new", EncodeVatTypesFile({{"IVA 7%", 7, 0}}));
         std::filesystem::rename(path + ".new", path);
       },
       7, 0},
      // ResolveFile creates it again, seeded from the installation's copy.
      {"removed", [&] { std::filesystem::remove(path); }, 21, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    WriteVatFile(before);
    ASSERT_EQ(ReadVatType(1)->rate, 5);
    ASSERT_EQ(ReadVatType(1)->rate, 5);  // from the kept copy
    ASSERT_EQ(FindVatTypeByRate("11"), 2);
    c.make();
    const std::optional<VatTypeRates> rates = ReadVatType(1);
    ASSERT_TRUE(rates.has_value());
    EXPECT_EQ(rates->rate, c.rate);
    EXPECT_EQ(TiposIva(1)->Cuota, c.rate);
    EXPECT_EQ(FindVatTypeByRate("11"), c.type10);
  }
  EXPECT_EQ(testing::ReadText(path), installed);
}

// While alive, the calling thread works without CAP_DAC_OVERRIDE, so a file's permissions
// bind it as they bind any user, the superuser's included (capabilities are per thread;
// the permitted set keeps it, so it is taken back at the end).
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    ok_ = ::syscall(SYS_capset, &header, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (ok_) (void)::syscall(SYS_capset, &header, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

// A types file that cannot be opened for writing fails ResolveFile's trial opening: the
// message naming the file it falls back to shows at every call, as it did before any
// copy was kept, and the types are still read. The real file system, so that the copy
// kept between calls is in play; the superuser too is refused the writing.
TEST_F(VatTypesTest, ATypesFileThatCannotBeWrittenShowsItsMessageAtEveryCall) {
  WithoutPermissionOverride no_override;
  ASSERT_TRUE(no_override.ok());
  const std::string path = ResolveFile(Process().Company, kVatTypesSetting, kVatTypesFileName);
  WriteVatFile(EncodeVatTypesFile({{"IVA 5%", 5, 0}}));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  const size_t shown = sink_.messages.size();
  for (int call = 1; call <= 3; ++call) {
    ASSERT_TRUE(ReadVatType(1).has_value());
    EXPECT_EQ(ReadVatType(1)->rate, 5);
    EXPECT_EQ(sink_.messages.size(), shown + 2 * call);
  }
  EXPECT_NE(sink_.messages.back().text.find(path), std::string::npos);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file system whose VAT types file opens but cannot be read.
class UnreadableVatFile : public testing::ForwardingFileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto opened = PosixFileSystem()->Open(path, mode);
    if (!opened.ok() || path.find(kVatTypesFileName) == std::string::npos) return opened;
    return std::unique_ptr<File>(std::make_unique<FailingReads>(std::move(*opened)));
  }

 private:
  class FailingReads : public testing::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    Result<size_t> ReadAt(uint64_t, void*, size_t) override {
      return Status::Error(EIO, "read " + path());
    }
  };
};

TEST_F(VatTypesTest, AnUnreadableTypesFileIsAnErrorNotAMadeUpType) {
  // A good read first: an unreadable file must not hand out this type again.
  EXPECT_EQ(Props(Call("TiposIva", {1}))["Cuota"].get<double>(), 21);

  UnreadableVatFile files;
  ScopedPlatform faulty({&files, &sink_, IniSettingsStore(), &clock_});
  const json error = CallError("TiposIva", {2}, kErrPathFileAccess);
  EXPECT_EQ(error["data"]["source"], kServerSource);
  EXPECT_EQ(error["data"]["description"].get<std::string>().rfind(kVatFileUnreadableText, 0), 0u)
      << error.dump();
  EXPECT_EQ(FindVatTypeByRate("21"), 0);
}

TEST_F(VatTypesTest, ExisteIvaFindsTheInvoiceTextAnywhereInTheInvoiceField) {
  Insert(4, {Row().Code(1, "430000001").Code(3, "B00777").Code(5, "F-2024-00123"),
             Row().Code(1, "430000002").Code(3, "B00888").Code(5, "F-2024-00456")});
  const struct {
    const char* text;
    int32_t record;
  } cases[] = {
      {"F-2024-00123", 1},
      {"00456", 2},       // the last digits of a longer invoice number
      {"F-2024", 1},      // the first record holding it
      {"00777", 0},       // only in the tax number
      {"F-2024-00999", 0},
      {"f-2024-00123", 0},  // exact comparison
  };
  for (const auto& c : cases) EXPECT_EQ(Call("ExisteIva", {c.text}), c.record) << c.text;
}

TEST_F(VatTypesTest, ExisteIvaNeedsAnOpenCompany) {
  Call("CerrarEmpresa");
  CallError("ExisteIva", {"F-1"}, kErrNoCompanyOpen);
}

}  // namespace
}  // namespace qv
