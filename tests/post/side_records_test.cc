// Side records of a posting: VAT register lines (register numbers, types, amounts,
// name lookups), portfolio items (titles, due dates) and attachments, called as
// GrabarAsiento calls them, inside the frame of a writing member, on a company laid out
// by `init`.
#include "index/schema.h"
#include "post/side_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "company/installation.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "platform/test_env.h"
#include "post/posting_fixture_support.h"
#include "server/enlace.h"
#include "server/frame.h"
#include "state/process_state.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sets field `code` of file n's row (fitted for text fields).
void SetCode(int n, int code, const std::string& text) {
  FileTable& t = FileTableOf(Process().Company, n);
  const int i = FieldOf(Process().Company, n, code);
  t.FieldValue[i] =
      IsNumericType(t.FieldType[i]) ? text : FitText(text, static_cast<size_t>(t.FieldWidth[i]));
}

// Only blanks are removed, so an all-blank text becomes empty while NUL bytes stay. The empty
// stored due date, six NULs, depends on this to remain visible to the tests.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A company "EMP" of a fresh installation, open, with two decimals for amounts; the
// working values of a posting of entry 000123 on 15 June 2024.
class SideRecordsTest : public testing::PostFixture {
 protected:
  SideRecordsTest() {
    // Stored dates run year, month, day in six characters, with a letter for the decade from 2000
    // on: 2005 is A5 and 2024 is C4, while 1999 stays 99.
    ctx_.date = "C40615";
    ctx_.number = "000123";
  }

  // Inserts one record into file n: an empty record with these codes set. Returns its
  // record number.
  int32_t Insert(int n, const std::map<int, std::string>& codes) {
    int32_t record = 0;
    RunFramed([&] {
      FileTable& t = FileTableOf(Process().Company, n);
      for (int i = 1; i <= t.FieldCount; ++i) {
        t.FieldValue[i] = IsNumericType(t.FieldType[i])
                              ? std::string("0")
                              : std::string(static_cast<size_t>(t.FieldWidth[i]), ' ');
      }
      for (const auto& [code, text] : codes) SetCode(n, code, text);
      record = InsertRecord(Process().Company, n);
      ASSERT_GE(record, 1);
    });
    return record;
  }
  void InsertAccount(const std::string& code, const std::string& title) {
    Insert(kChart, {{1, code}, {2, title}, {3, "0"}});
  }

  // Every record of file n, as code -> text (texts with their trailing blanks removed).
  std::vector<std::map<int, std::string>> Records(int n) {
    std::vector<std::map<int, std::string>> out;
    RunFramed([&] {
      FileTable& t = FileTableOf(Process().Company, n);
      auto size = t.data->Size();
      ASSERT_TRUE(size.ok());
      const int32_t count = static_cast<int32_t>(*size / static_cast<uint64_t>(t.RecordLength));
      for (int32_t r = 1; r <= count; ++r) {
        ReadRecord(Process().Company, n, r);
        std::map<int, std::string> rec;
        for (int code = 1; code <= kMaxFieldCode; ++code) {
          if (FieldOf(Process().Company, n, code) > 0)
            rec[code] = Trimmed(t.FieldValue[FieldOf(Process().Company, n, code)]);
        }
        out.push_back(std::move(rec));
      }
    });
    return out;
  }

  // Builds a valid item whose defaults need no lookup: name and tax number are given, and a total
  // of 0 means that it is computed. With type 07 and base 100 that yields VAT 16 and total 116.
  // Each call makes a new object, so a test can alter one item without touching others.
  static std::shared_ptr<IVAClass> Vat(const std::string& factura, const std::string& series,
                                       const std::string& tipo = "07", double base = 100,
                                       double total = 0) {
    auto v = std::make_shared<IVAClass>();
    v->CuentaClienteProveedor = "430000001";
    v->CuentaIVA = Variant::String("477000000");
    v->Factura = factura;
    v->FechaFactura = "01/06/24";
    v->TipoIva = tipo;
    v->SRTC = series;
    v->Base = base;
    v->Total = total;
    v->Titulo = "CLIENTE";
    v->NIF = "B12345678";
    return v;
  }

  // Posts the VAT lines (fresh working values each time, as one GrabarAsiento).
  void PostVat(const std::vector<std::shared_ptr<IVAClass>>& items) {
    EnlaceState e;
    e.colIva = items;
    // The context outlives the call, so a warning raised by an earlier posting would still be set;
    // the tests read the flag after this returns.
    ctx_.vat_warning = false;
    RunFramed([&] { PostVatLines(e, ctx_); });
  }

  void PostPortfolio(const std::vector<std::shared_ptr<CarteraClass>>& items) {
    EnlaceState e;
    e.colCartera = items;
    // Exceptions raised while posting come out through the frame to the caller, and the tests for
    // refused input catch them there.
    RunFramed([&] { PostPortfolioItems(e, ctx_); });
  }

  // Shared by all helpers: it supplies the date and number written into side records, and some
  // tests change it before posting.
  PostingContext ctx_;
};

// --- VAT register lines -------------------------------------------------------------

TEST_F(SideRecordsTest, VatAmountsFromBaseAndTotal) {
  // The last row shows the rounding: 100 / 1.262 gives base 79.24, then 21% is 16.64 and 5.2% is
  // 4.12, which add up to 100 again. Where base and total are both given, the VAT takes up the
  // difference: 117 - 100 is 17, though 16% would be 16.
  const struct {
    const char* tipo;
    double base, total;
    const char *base_out, *vat, *surcharge, *total_out;
    bool warning;
  } cases[] = {
      {"07", 0, 116, "100", "16", "0", "116", false},    // base worked out from the total
      {"07", 100, 117, "100", "17", "0", "117", false},  // within the tolerance of 2
      {"07", 100, 120, "100", "20", "0", "120", true},   // beyond it: written, and warned
      {"07", 100, 0, "100", "16", "0", "116", false},    // no total: computed
      {"07", 100, 118, "100", "18", "0", "118", false},  // a difference of exactly 2
      {"04", 100, 0, "100", "21", "5.2", "126.2", false},
      {"04", 0, 126.2, "100", "21", "5.2", "126.2", false},
      {"04", 0, 100, "79.24", "16.64", "4.12", "100", false},
  };
  for (const auto& c : cases) {
    PostVat({Vat("F1", "A", c.tipo, c.base, c.total)});
    const auto recs = Records(kVatRegister);
    // This has to be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(recs.empty());
    // All cases share one register that keeps growing, so the record just posted is the last one.
    const auto& r = recs.back();
    SCOPED_TRACE(std::string(c.tipo) + " " + std::to_string(c.base) + " " +
                 std::to_string(c.total));
    EXPECT_EQ(r.at(6), c.base_out);
    EXPECT_EQ(r.at(17), c.vat);
    EXPECT_EQ(r.at(18), c.surcharge);
    EXPECT_EQ(r.at(15), c.total_out);
    EXPECT_EQ(ctx_.vat_warning, c.warning);
  }
}

TEST_F(SideRecordsTest, VatRecordHoldsTheItemAndTheEntry) {
  auto v = Vat("FAC-1", "A", "04", 100, 0);
  // The second item leaves the prorata at its default, so the two records show both forms of the
  // field.
  v->Prorata = 80;
  PostVat({v, Vat("FAC-1", "A", "07")});
  const auto recs = Records(kVatRegister);
  ASSERT_EQ(recs.size(), 2u);
  const auto& r = recs[0];
  EXPECT_EQ(r.at(1), "430000001");
  EXPECT_EQ(r.at(2), "CLIENTE");
  EXPECT_EQ(r.at(3), "B12345678");
  EXPECT_EQ(r.at(5), "FAC-1");
  EXPECT_EQ(r.at(7), "04");
  EXPECT_EQ(r.at(8), "000123");
  EXPECT_EQ(r.at(9), "477000000");
  EXPECT_EQ(r.at(10), "A");
  // Code 11 is the invoice's own date, 01/06/24, whereas code 21 further down is the date of the
  // entry, 15 June.
  EXPECT_EQ(r.at(11), "C40601");
  // Codes 13 and 14 hold the rates of the type; the amounts worked out from them are in codes 17
  // and 18.
  EXPECT_EQ(r.at(13), "21");
  EXPECT_EQ(r.at(14), "5.2");
  EXPECT_EQ(r.at(16), "80");
  EXPECT_EQ(r.at(21), "C40615");
  EXPECT_EQ(recs[1].at(16), "");  // prorata 0 is blank
}

TEST_F(SideRecordsTest, RegisterNumbersFollowInvoiceAndSeries) {
  // The repeated F1 shares number 1, and F2 takes 2. F3 opens series B at 1, after which F4 goes
  // on in series A with 3, so a change of series does not restart the other count.
  PostVat({Vat("F1", "A"), Vat("F1", "A"), Vat("F2", "A"), Vat("F3", "B"), Vat("F4", "A")});
  // A later posting goes on from the last number of each series.
  PostVat({Vat("F5", "B"), Vat("F6", "A")});
  std::vector<std::string> numbers;
  // Series and number are joined so that one list checks both the order of the records and the
  // separate counts.
  for (const auto& r : Records(kVatRegister)) numbers.push_back(r.at(10) + r.at(12));
  EXPECT_EQ(numbers,
            (std::vector<std::string>{"A0000000001", "A0000000001", "A0000000002", "B0000000001",
                                      "A0000000003", "B0000000002", "A0000000004"}));
}

TEST_F(SideRecordsTest, RegisterNumbersOfTheBlankSeriesCountUp) {
  // The blank series is padded to the field in the key and in the comparison alike.
  PostVat({Vat("", "")});  // the first item gets a number even with no invoice or series
  // Each call is a posting of its own, so the next number can come only from what the register
  // already holds for the blank series, not from values left by the previous item.
  PostVat({Vat("F2", "")});
  PostVat({Vat("F3", "")});
  std::vector<std::string> numbers;
  for (const auto& r : Records(kVatRegister)) numbers.push_back(r.at(12));
  EXPECT_EQ(numbers, (std::vector<std::string>{"0000000001", "0000000002", "0000000003"}));
}

TEST_F(SideRecordsTest, ExplicitRegisterNumbers) {
  // A numeric text is padded with zeros to ten digits, so 7 is stored as 0000000007, while R-12 is
  // kept as written.
  auto seven = Vat("F9", "A");
  seven->NumeroOrden = "7";
  auto text = Vat("F9", "A");
  text->NumeroOrden = "R-12";
  // F1 gets a number; the explicit ones do not disturb it: the third F1 item shares it.
  PostVat({Vat("F1", "A"), seven, text, Vat("F1", "A"), Vat("F2", "A")});
  // F2 receives 8, one past the explicit 7, and not 2: a new number follows what the register
  // holds for the series at that moment. R-12 does not affect the count.
  std::vector<std::string> numbers;
  for (const auto& r : Records(kVatRegister)) numbers.push_back(r.at(12));
  EXPECT_EQ(numbers, (std::vector<std::string>{"0000000001", "0000000007", "R-12", "0000000001",
                                               "0000000008"}));
}

TEST_F(SideRecordsTest, VatTypeFromCodeNumberOrRate) {
  const struct {
    const char* tipo;
    const char* code;
    const char *rate, *surcharge;
  } cases[] = {
      {"5", "05", "10", "1.4"},     // one character: the type number
      {"05", "05", "10", "1.4"},    // two characters: a type code, as given
      {"16.0", "07", "16", "0"},    // a rate: the type whose rates add up to it
      {"26.2", "04", "21", "5.2"},  // 21 + 5.2 in single precision
      {"20.", "08", "16", "4"},     // 16 + 4; as the two characters "20" it is type 20
  };
  for (const auto& c : cases) {
    // Base 100 and no total are the same in all cases, so only the way the type is found differs.
    PostVat({Vat("F1", "A", c.tipo)});
    const auto r = Records(kVatRegister).back();
    EXPECT_EQ(r.at(7), c.code) << c.tipo;
    EXPECT_EQ(r.at(13), c.rate) << c.tipo;
    EXPECT_EQ(r.at(14), c.surcharge) << c.tipo;
  }
}

TEST_F(SideRecordsTest, UnknownVatTypeRaises50011AndWritesNothingFromThere) {
  // The text "20" fails because two characters are taken as a type code, and there is no type 20.
  // Written as "20." it would be read as a rate and find type 08.
  for (const char* tipo : {"0", "", "A0", "99.5", "x", "20"}) {
    // Counted anew for each type, since every failed posting leaves its first line in the
    // register.
    const size_t before = Records(kVatRegister).size();
    try {
      PostVat({Vat("F1", "A", "07"), Vat("F2", "A", tipo), Vat("F3", "A", "07")});
      ADD_FAILURE() << "no error for " << tipo;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrUnknownVat) << tipo;
      EXPECT_EQ(e.source(), kServerSource);
      // The offending type is appended to the message exactly as the item gave it, without padding
      // or conversion.
      EXPECT_EQ(e.description(), std::string(kUnknownVatText) + tipo);
    }
    // Lines are written one by one: F1 is already stored when F2 raises, and F3 is never reached.
    // Nothing at this level takes F1 back.
    EXPECT_EQ(Records(kVatRegister).size(), before + 1) << tipo;
  }
}

TEST_F(SideRecordsTest, RefusedInvoiceDateRaisesBeforeTheRecord) {
  // Refused by the parser, or of a length it takes no date from: never stored blank.
  for (const char* fecha : {"31/04/24", "1/04/05", " "}) {
    // April has 30 days, so the first date is refused for its value. The seven-character 1/04/05
    // is refused for its length, although portfolio items accept a due date written that way.
    auto v = Vat("F1", "A");
    v->FechaFactura = fecha;
    try {
      PostVat({v});
      ADD_FAILURE() << "no error for \"" << fecha << "\"";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrDateFormat) << fecha;
    }
  }
  // One check after the loop is enough, because a record left by any of the three dates would
  // still be here.
  EXPECT_TRUE(Records(kVatRegister).empty());
  // An empty invoice date is stored blank.
  auto v = Vat("F1", "A");
  v->FechaFactura = "";
  PostVat({v});
  ASSERT_EQ(Records(kVatRegister).size(), 1u);
  EXPECT_EQ(Records(kVatRegister)[0].at(11), "");
}

TEST_F(SideRecordsTest, NameAndTaxNumberLookUp) {
  // Account 430000001 is entered in both files with different names, so the result shows which
  // file was used. Account 430000002 is in the chart only, which yields a title but no tax number.
  Insert(kCustomerData, {{1, "430000001"}, {2, "DATOS S.A."}, {3, "A11111111"}});
  InsertAccount("430000001", "TITULO PLAN 1");
  InsertAccount("430000002", "TITULO PLAN 2");
  const struct {
    const char *account, *titulo, *nif;
    const char *name, *tax;
  } cases[] = {
      {"430000001", "", "", "DATOS S.A.", "A11111111"},  // customer data first
      {"430000002", "", "", "TITULO PLAN 2", ""},        // else the chart's title
      {"430000009", "", "", "", ""},                     // neither
      {"430000001", "OTRO", "", "OTRO", "A11111111"},    // a given name replaces
      {"430000002", "", "X9", "TITULO PLAN 2", "X9"},    // a given tax number replaces
      {"430000009", "AMBOS", "Y8", "AMBOS", "Y8"},       // both given: no lookup
  };
  for (const auto& c : cases) {
    auto v = Vat("F1", "A");
    // Name and tax number are settled separately: with OTRO given and no tax number, the name is
    // kept and A11111111 still comes from the customer data.
    v->CuentaClienteProveedor = c.account;
    v->Titulo = c.titulo;
    v->NIF = c.nif;
    PostVat({v});
    const auto r = Records(kVatRegister).back();
    EXPECT_EQ(r.at(2), c.name) << c.account << " " << c.titulo << " " << c.nif;
    EXPECT_EQ(r.at(3), c.tax) << c.account << " " << c.titulo << " " << c.nif;
  }
}

// --- Portfolio items ----------------------------------------------------------------

std::shared_ptr<CarteraClass> Item(const std::string& due, const std::string& account) {
  // An item that is valid apart from what the caller passes; the amount has a decimal part so that
  // its stored text, 1160.5, shows the decimals are kept.
  auto c = std::make_shared<CarteraClass>();
  c->FechaVencimiento = due;
  c->Cuenta = account;
  c->Cartera = "BANCO1";
  c->Notas = "RECIBO";
  c->Importe = 1160.5;
  return c;
}

TEST_F(SideRecordsTest, PortfolioItemsWithTitleAndDueDate) {
  InsertAccount("430000001", "CLIENTE UNO");
  const struct {
    const char* due;
    // A std::string and not a char pointer, because the expected empty date consists of NUL bytes
    // and a C string would end at the first one.
    std::string stored;
  } cases[] = {
      {"31/12/2005", "A51231"},                              // ten characters: four-digit year
      {"31/12/1999", "991231"}, {"31/12/05", "A51231"},      // with the separator: once
      {"1/12/05", "A51201"},    {"051231", "A51231"},        // without it: twice
      {"A51231", "A51231"},     {"", std::string(6, '\0')},  // the empty stored date
  };
  // Each due date is posted on its own, so the records come out in the order of the cases and can
  // be compared by position.
  for (const auto& c : cases) PostPortfolio({Item(c.due, "430000001")});
  PostPortfolio({Item("31/12/05", "430000009")});
  const auto recs = Records(kPortfolio);
  // The extra record is the one for the account missing from the chart, which is written all the
  // same, with a blank title.
  ASSERT_EQ(recs.size(), std::size(cases) + 1);
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(recs[k].at(1), cases[k].stored) << cases[k].due;
    EXPECT_EQ(recs[k].at(3), "CLIENTE UNO");
  }
  const auto& r = recs.back();
  EXPECT_EQ(r.at(2), "430000009");
  EXPECT_EQ(r.at(3), "");  // no such account
  EXPECT_EQ(r.at(4), "RECIBO");
  EXPECT_EQ(r.at(5), "BANCO1");
  EXPECT_EQ(r.at(6), "1160.5");
  EXPECT_EQ(r.at(8), "C40615");
  EXPECT_EQ(r.at(9), "000123");
}

TEST_F(SideRecordsTest, RefusedDueDateRaisesBeforeAnyItemIsWritten) {
  for (const char* due : {"31/13/05", "32/01/05", "31/12/2105", "2005-12-31", "hoy", "12345"}) {
    try {
      // The valid item stands first on purpose. Were dates checked item by item, it would already
      // be written when the second one raises.
      PostPortfolio({Item("31/12/05", "430000001"), Item(due, "430000001")});
      ADD_FAILURE() << "no error for " << due;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrDateFormat) << due;
      // The message must quote the refused text, so that a user can tell which of several items is
      // wrong.
      EXPECT_NE(e.description().find(due), std::string::npos) << due;
    }
  }
  // Due dates are all checked before the first write, unlike VAT lines, where the items ahead of
  // the faulty one remain in the register.
  EXPECT_TRUE(Records(kPortfolio).empty());
}

// --- Analytic lines -----------------------------------------------------------------

class AnalyticLinesTest : public SideRecordsTest {
 protected:
  // Inserts a journal line of the entry as posting leaves it and returns its record.
  int32_t JournalLine(const std::string& account, const std::string& type, double amount,
                      const std::string& link, const std::string& description) {
    return Insert(kJournal, {{1, ctx_.date},
                             {2, account},
                             {3, ctx_.number},
                             {4, description},
                             {5, type},
                             {6, NumberText(amount, kDoubleDigits)},
                             {8, "1"},
                             {13, NumberText(amount, kDoubleDigits)},
                             {18, link},
                             {22, "REF"}});
  }

  // Within this fixture and its tests this name hides the free function that builds portfolio
  // items.
  static std::shared_ptr<AnaliticaClass> Item(const std::string& account, const std::string& centre,
                                              double amount, const std::string& description = "") {
    auto a = std::make_shared<AnaliticaClass>();
    a->CuentaContable = account;
    a->CuentaAnalitica = Variant::String(centre);
    a->Importe = amount;
    a->Descripción = description;
    return a;
  }

  void PostAnalytic(const std::vector<std::shared_ptr<AnaliticaClass>>& items) {
    EnlaceState e;
    e.colAnalitica = items;
    // The items find their journal lines through analytic_links in the context, so a test has to
    // fill that list before calling this.
    RunFramed([&] { PostAnalyticLines(e, ctx_); });
  }
};

TEST_F(AnalyticLinesTest, ItemsAttachToTheFirstLineOfTheirAccount) {
  // Account 629 posted twice (a credit, then a debit) and 600 once with a type that
  // carries no side.
  const int32_t first = JournalLine("629000001", "2", -300, "000041", "PRIMERA");
  const int32_t second = JournalLine("629000001", "1", 300, "000042", "SEGUNDA");
  const int32_t other = JournalLine("600000001", "7", 50, "000043", "OTRO TIPO");
  // The links pair an account, padded to 12 characters, with a journal record number. The two
  // entries for 629000001 are in posting order, and the first is the one used, even for the second
  // item.
  ctx_.analytic_links = {{FitText("629000001", 12), first},
                         {FitText("629000001", 12), second},
                         {FitText("600000001", 12), other}};
  // The blanks around the first account must not prevent the match. Items give their amounts
  // unsigned by side: 100 and 200 become -100 and -200 because the line they attach to is a
  // credit.
  PostAnalytic({Item(" 629000001 ", "1105", 100), Item("629000001", "1106", 200, "PROPIA"),
                Item("600000001", "1107", 50)});

  const auto lines = Lines(10);
  ASSERT_EQ(lines.size(), 3u);
  const struct {
    const char *centre, *description, *link, *type;
    double amount;
  } expected[] = {
      {"1105", "PRIMERA", "000041", "2", -100},  // negated on the credit line
      {"1106", "PROPIA", "000041", "2", -200},   // the item's own description
      {"1107", "OTRO TIPO", "000043", "7", 50},  // another type: the item's own amount
  };
  for (size_t k = 0; k < 3; ++k) {
    const auto& l = lines[k];
    const auto& x = expected[k];
    EXPECT_EQ(Trimmed(l.code[19]), x.centre);
    EXPECT_EQ(Trimmed(l.code[4]), x.description);
    EXPECT_EQ(l.code[18], x.link);
    EXPECT_EQ(l.code[5], x.type);
    EXPECT_EQ(l.code[1], "C40615");
    EXPECT_EQ(Trimmed(l.code[2]), k < 2 ? "629000001" : "600000001");
    EXPECT_EQ(l.code[3], "000123");
    EXPECT_EQ(Trimmed(l.code[22]), "REF");
    // The amount is stored twice in an analytic line, as in a journal line, and both copies have
    // to carry the changed sign.
    EXPECT_EQ(l.amount(), x.amount) << k;
    EXPECT_EQ(ParseNumberText(l.code[13]), x.amount) << k;
  }
  // The cost centres' June totals follow their lines: credits on the credit side.
  EXPECT_EQ(Chart(8, "1105").haber[6], -100);
  EXPECT_EQ(Chart(8, "1106").haber[6], -200);
  EXPECT_EQ(Chart(8, "1107").debe[6], 0);  // type 7 changes no total
  EXPECT_EQ(Chart(8, "1107").haber[6], 0);
}

TEST_F(AnalyticLinesTest, ItemWithoutAnAnalyticLineOfItsAccountRaises50008) {
  const int32_t line = JournalLine("629000001", "1", 100, "000041", "GASTO");
  ctx_.analytic_links = {{FitText("629000001", 12), line}};
  try {
    // The middle item names an account without a link, so the outcome shows both sides of the
    // error: 40 is posted before it, and the last 60 is not.
    PostAnalytic({Item("629000001", "1105", 40), Item("629000002", "1105", 60),
                  Item("629000001", "1105", 60)});
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kErrAnalyticLine);
    EXPECT_EQ(e.source(), kServerSource);
    EXPECT_EQ(e.description(), std::string(kAnalyticLineText) + "629000002" + kAnalyticLineTextEnd);
  }
  ASSERT_EQ(Lines(10).size(), 1u);  // the one before the error
  // The cost centre's total is updated together with each line, so after the error it matches the
  // single line that was written.
  EXPECT_EQ(Chart(8, "1105").debe[6], 40);
}

// --- Through GrabarAsiento -----------------------------------------------------------

TEST_F(AnalyticLinesTest, AnInvoicePostedThroughTheMembersWritesItsSideRecords) {
  // Only this account is set up beforehand; the supplier and VAT accounts are left for the posting
  // to create.
  AddAccount(1, "629000001", "GASTOS VARIOS", "0", "1");  // an analytic account
  auto e = Enlace::Create();
  const auto S = [](const std::string& s) { return Variant::String(s); };
  const auto D = [](double d) { return Variant::Double(d); };
  const auto B = [](uint8_t b) { return Variant::Byte(b); };
  e->Invoke("Fecha", InvokeKind::kLet, {S("15/06/24")});
  e->Invoke("N\xFAmero", InvokeKind::kLet, {S("000777")});
  // The literal is split because a hex escape takes in every hex digit that follows, and the "a"
  // of the next part is one. The three lines balance: 100 and 21 on the debit side, 121 on the
  // credit side.
  e->Invoke(
      "A\xF1"
      "adirApunte",
      InvokeKind::kMethod, {S("629000001"), S("GASTO"), B(1), D(100), S("1")});
  e->Invoke(
      "A\xF1"
      "adirApunte",
      InvokeKind::kMethod, {S("472000001"), S("IVA"), B(1), D(21), S("1")});
  e->Invoke(
      "A\xF1"
      "adirApunte",
      InvokeKind::kMethod, {S("400000001"), S("PROVEEDOR"), B(2), D(121), S("1")});
  // Neither a name nor a tax number is passed, so the register line has to look them up.
  e->Invoke(
      "A\xF1"
      "adirIVA",
      InvokeKind::kMethod,
      {S("400000001"), S("472000001"), S("FP-1"), S("14/06/24"), S("01"), S("A"), D(100), D(121)});
  e->Invoke(
      "A\xF1"
      "adirCartera",
      InvokeKind::kMethod, {S("14/07/24"), S("400000001"), S("BANCO"), S("FP-1"), D(121)});
  // The two analytic items, 60 and 40, together make up the 100 of the expense line.
  e->Invoke(
      "A\xF1"
      "adirAnalitica",
      InvokeKind::kMethod, {S("629000001"), S("1105"), S(""), B(1), D(60), S("1")});
  e->Invoke(
      "A\xF1"
      "adirAnalitica",
      InvokeKind::kMethod, {S("629000001"), S("1106"), S(""), B(1), D(40), S("1")});
  e->Invoke("GrabarAsiento", InvokeKind::kMethod, {});
  // The results are read from the data files afterwards, so the object is no longer needed.
  e->Release();

  const auto vat = Records(kVatRegister);
  ASSERT_EQ(vat.size(), 1u);
  EXPECT_EQ(vat[0].at(12), "0000000001");
  EXPECT_EQ(vat[0].at(8), "000777");
  EXPECT_EQ(vat[0].at(21), "C40615");
  // The title can be found only if the missing account is created before the VAT lines look up
  // names, so this pins that order within the posting.
  EXPECT_EQ(vat[0].at(2), "Cuenta Sin T\xEDtulo");  // the account posting created
  EXPECT_EQ(vat[0].at(17), "21");
  const auto items = Records(kPortfolio);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at(1), "C40714");
  EXPECT_EQ(items[0].at(6), "121");
  const auto analytic = Lines(10);
  ASSERT_EQ(analytic.size(), 2u);
  // An analytic line carries the link of its journal line, here the expense line, which is the
  // first one of the entry.
  EXPECT_EQ(analytic[0].code[18], Lines(2)[0].code[18]);
  EXPECT_EQ(Trimmed(analytic[1].code[19]), "1106");
  EXPECT_EQ(analytic[1].amount(), 40);
  EXPECT_EQ(Chart(8, "1105").debe[6], 60);
}

// --- Attachments --------------------------------------------------------------------

class AttachmentTest : public SideRecordsTest {
 protected:
  AttachmentTest() {
    folder_ = Process().Company.CompanyHeaderPath.substr(
        0, Process().Company.CompanyHeaderPath.size() - 4);
    docs_ = env_.root() + "/docs/";
    fs::create_directories(docs_);
  }

  std::shared_ptr<ApunteClass> Line(const std::string& file,
                                    const std::string& account = "430000001") {
    auto a = std::make_shared<ApunteClass>();
    a->Cuenta = account;
    a->ArchivoImagen = file;
    return a;
  }

  // Runs CopyAttachment as posting does, the journal buffer holding the line just written.
  void Copy(const ApunteClass& line) {
    RunFramed([&] {
      FileTableOf(Process().Company, kJournal).FieldValue[1] = ctx_.date;
      SetCode(kJournal, 3, ctx_.number);
      SetCode(kJournal, 2, line.Cuenta);
      CopyAttachment(line);
    });
  }

  std::string Target(const std::string& account = "430000001   ") const {
    // The account keeps its padding to 12 characters, blanks included, giving for example
    // "C40615000123430000001   .pdf". The extension is fixed, whatever the source is called.
    return folder_ + "/" + ctx_.date + ctx_.number + account + ".pdf";
  }

  std::vector<std::string> FolderContents() const {
    std::vector<std::string> names;
    // The folder may not exist yet, and directory_iterator throws on a missing path; a missing
    // folder counts as an empty one.
    if (!fs::exists(folder_)) return names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    return names;
  }

  std::string folder_;
  std::string docs_;
};

TEST_F(AttachmentTest, PdfNamesAreCopiedNextToTheCompany) {
  // The test for a PDF looks at the name: capitals do not matter, and ".pdf" need not come last.
  for (const char* name : {"factura.Pdf", "factura.pdf.txt"}) {
    const std::string source = docs_ + name;
    testing::WriteText(source, std::string("%PDF-1.4 ") + name);
    Copy(*Line(source));
    // Both sources lead to the same target name, so the second pass also shows that an existing
    // copy is replaced.
    EXPECT_EQ(testing::ReadText(Target()), std::string("%PDF-1.4 ") + name);
  }
  EXPECT_EQ(FolderContents().size(), 1u);  // no temporary file left behind
}

TEST_F(AttachmentTest, OtherNamesRaise55000AndCopyNothing) {
  const std::string source = docs_ + "scan.tif";
  testing::WriteText(source, "II*");
  try {
    Copy(*Line(source));
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kErrNotPdf);
    EXPECT_EQ(e.description(), kNotPdfText);
  }
  // The refusal comes before anything is created in the company's folder.
  EXPECT_TRUE(FolderContents().empty());
}

TEST_F(AttachmentTest, MissingFilesAndFifosAreSkippedWithoutWaiting) {
  // A source that does not exist raises nothing, so an exception here would fail the test.
  Copy(*Line(docs_ + "none.pdf"));
  const std::string fifo = docs_ + "a.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none. Copying on another
  // thread lets the test notice such a wait instead of hanging.
  auto done = std::async(std::launch::async, [&] { Copy(*Line(fifo)); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked reader so the test can end, then fail.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails if nobody is reading, hence the check. Closing the write end
    // gives a waiting reader its end of file.
    if (fd >= 0) ::close(fd);
    done.wait();
    FAIL() << "copying a FIFO blocked";
  }
  // get() rethrows whatever the copy threw on the other thread, so an error there is not lost.
  done.get();
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(AttachmentTest, ComposedNamesThatAreNoPlainFileNameAreRefused) {
  const std::string source = docs_ + "doc.pdf";
  testing::WriteText(source, "%PDF");
  const struct {
    // Real strings, since one number contains a NUL byte. Its literal is split after the escape
    // because an octal escape would otherwise take in the zeros that follow.
    std::string account, number;
  } cases[] = {
      {"../../etc/x", "000123"}, {"43/1", "000123"},      {"43\\1", "000123"},
      {"430..1", "000123"},      {"430000001", "0..001"}, {"430000001", std::string("00\0" "001", 6)},
      {"430\n1", "000123"},
  };
  for (const auto& c : cases) {
    ctx_.number = c.number;
    auto line = Line(source, c.account);
    // The same name goes first to the check made ahead of posting and then to the copy itself;
    // each has to refuse it on its own.
    for (int step = 0; step < 2; ++step) {
      try {
        if (step == 0) {
          RunFramed([&] { CheckAttachmentName(*line, ctx_); });
        } else {
          // On this path account and number pass through the journal fields and are fitted to
          // their widths before the name is composed.
          Copy(*line);
        }
        ADD_FAILURE() << "accepted " << c.account << " " << c.number;
      } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), kErrBadFileName);
      }
    }
  }
  EXPECT_TRUE(FolderContents().empty());
  // A plain name passes the check; a name that is not copied is not checked.
  ctx_.number = "000123";
  CheckAttachmentName(*Line(source), ctx_);
  // A bad account does no harm where no file name will be composed from it: this source is not a
  // PDF, and the next line has no source at all.
  CheckAttachmentName(*Line(docs_ + "scan.tif", "../x"), ctx_);
  CheckAttachmentName(*Line("", "../x"), ctx_);
}

TEST_F(AttachmentTest, CopyOntoItselfLeavesTheFileAlone) {
  fs::create_directories(folder_);
  testing::WriteText(Target(), "%PDF original");
  // The inode is noted because equal contents alone would not reveal a file that was copied and
  // then put in place of the original.
  struct stat before {};
  ASSERT_EQ(::stat(Target().c_str(), &before), 0);
  Copy(*Line(Target()));
  struct stat after {};
  ASSERT_EQ(::stat(Target().c_str(), &after), 0);
  // The same inode means the file was not replaced, and the unchanged text means it was not
  // truncated by being opened for writing while it was also the source.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testing::ReadText(Target()), "%PDF original");
  EXPECT_EQ(FolderContents().size(), 1u);
}

// The copy takes the company files' permission bits (those of its header), and grants
// others no more than the source does: a symbolic link to a private document never
// leaves a world-readable copy, whatever the umask.
TEST_F(AttachmentTest, CopiesTakeTheCompanyFilesModeAndNeverWidenTheSources) {
  const struct {
    mode_t header, source, copy;
  } cases[] = {
      {0640, 0644, 0640},  // the company's files are private to their group
      {0644, 0640, 0640},  // the source grants others nothing
      {0600, 0666, 0600},
      {0664, 0600, 0660},  // the group follows the company's files
  };
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(Process().Company.CompanyHeaderPath.c_str(), c.header), 0);
    const std::string real = docs_ + "real.pdf";
    const std::string link = docs_ + "link.pdf";
    fs::remove(real);
    fs::remove(link);
    testing::WriteText(real, "%PDF private");
    ASSERT_EQ(::chmod(real.c_str(), c.source), 0);
    fs::create_symlink(real, link);
    Copy(*Line(link));
    struct stat st {};
    ASSERT_EQ(::stat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.copy) << std::oct << c.header << " " << c.source;
    EXPECT_EQ(testing::ReadText(Target()), "%PDF private");
  }
  ::umask(old_mask);
  EXPECT_EQ(FolderContents().size(), 1u);
}

// A document above the setting MaxAttachmentBytes is refused before the entry is written
// (a sparse file counts by its length), and a document that grew past it by the time of
// the copy is not copied; one of exactly that size is copied.
TEST_F(AttachmentTest, DocumentsAboveTheSettableSizeAreRefused) {
  {
    IniWriter ini(env_.user_ini());
    ASSERT_TRUE(ini.Load().ok());
    ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "MaxAttachmentBytes", "4096");
    ASSERT_TRUE(ini.Save().ok());
  }
  EXPECT_EQ(MaxAttachmentBytes(), 4096u);
  const std::string fits = docs_ + "fits.pdf";
  testing::WriteText(fits, std::string(4096, 'x'));
  CheckAttachmentName(*Line(fits), ctx_);
  Copy(*Line(fits));
  EXPECT_EQ(fs::file_size(Target()), 4096u);
  fs::remove(Target());

  const std::string sparse = docs_ + "sparse.pdf";
  testing::WriteText(sparse, "%PDF");
  fs::resize_file(sparse, uint64_t{1} << 30);  // a gigabyte of holes
  try {
    CheckAttachmentName(*Line(sparse), ctx_);
    ADD_FAILURE() << "a sparse gigabyte was accepted";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kErrInvalidCall);
    EXPECT_TRUE(e.description().starts_with(kAttachmentTooLargeText)) << e.description();
  }
  // The copy itself refuses it too (a file that grew after the check), leaving nothing.
  Copy(*Line(sparse));
  EXPECT_TRUE(FolderContents().empty());
  EXPECT_TRUE(Logged("No se pudo copiar el documento adjunto"));
}

}  // namespace
}  // namespace qv
