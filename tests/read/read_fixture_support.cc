/*
 * Sets up a working company for each reader test and gives the tests two ways into it. The record
 * builders turn plain structs into Row values, which Insert writes through the shared field buffer
 * of the company's file table, inside a framed call. Reads go the other way: Call and CallError
 * wrap Invoke, which wraps Request, which sends one JSON-RPC text to the handler and parses the
 * reply. Both paths work on the same process-wide state, which the constructor and the destructor
 * reset.
 */
#include "read/read_fixture_support.h"

#include <filesystem>

#include "company/company_create.h"
#include "company/company_open.h"
#include "convert/dates.h"
#include "automation/number_text.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/settings_store.h"
#include "server/frame.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/init.h"

namespace qv::testing {

using nlohmann::json;

namespace {

std::string Number(double v) { return NumberText(v, kDoubleDigits); }

// Fills the row of file n as an empty record: blanks in text fields, "0" in numeric ones.
void ClearRow(int n) {
  FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  // Field indexes start at 1, so the loop runs up to and including FieldCount.
  for (int i = 1; i <= t.FieldCount; ++i) {
    t.FieldValue[i] = IsNumericType(t.FieldType[i]) ? std::string("0")
                                                    : std::string(static_cast<size_t>(t.FieldWidth[i]), ' ');
  }
}

// A failed ASSERT here returns from this function only; Insert carries on with the next value of
// the row. Numeric text is stored as given, and only text fields are fitted to their width.
void SetField(int n, int i, const std::string& text) {
  FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  ASSERT_GE(i, 1);
  ASSERT_LE(i, t.FieldCount) << "file " << n;
  t.FieldValue[i] = IsNumericType(t.FieldType[i])
                        ? text
                        : FitText(text, static_cast<size_t>(t.FieldWidth[i]));
}

}  // namespace

Row AccountRecord(const AccountRow& a) {
  Row row;
  row.Field(1, a.code).Field(2, a.title).Field(3, a.level);
  for (int k = 0; k < 15; ++k) {
    row.At(12, k, Number(a.debe[static_cast<size_t>(k)]));
    row.At(13, k, Number(a.haber[static_cast<size_t>(k)]));
  }
  return row;
}

Row BudgetRecord(const std::string& code, const std::string& title, const std::string& level,
                 const std::array<double, 12>& months) {
  Row row;
  row.Field(1, code).Field(2, title).Field(3, level);
  for (int k = 0; k < 12; ++k) {
    // This 3 is a dictionary code, while the 3 given to Field above is a field index. January is
    // element 0, the field with the code itself, and December is element 11.
    row.At(3, k, Number(months[static_cast<size_t>(k)]));
  }
  return row;
}

std::string FileDate(const std::string& client_date) { return ConvertDate(client_date, '/'); }

// The sign of importe and the value of tipo are copied without being checked against each other,
// so the caller keeps them in agreement.
Row LineRecord(const LineRow& l) {
  Row row;
  row.Code(1, FileDate(l.date))
      .Code(2, l.account)
      .Code(3, l.asiento)
      .Code(4, l.description)
      .Code(5, l.tipo)
      .Code(6, l.importe)
      .Code(7, l.punteo)
      .Code(8, l.diario)
      .Code(11, l.moneda)
      .Code(12, l.cambio_moneda)
      .Code(13, l.valor_moneda)
      .Code(14, l.canal)
      .Code(15, l.usuario)
      .Code(19, l.cost_centre)
      .Code(22, l.reference);
  // When skipped, the field keeps the empty value that ClearRow gave it.
  if (!l.fecha_grabacion.empty()) row.Code(20, FileDate(l.fecha_grabacion));
  return row;
}

// The platform holds pointers to sink_ and clock_, so both must be declared before platform_ in
// the class. The checks are EXPECT because ASSERT returns from the function, which a constructor
// does not allow; if creating the object fails, enlace_ stays 0.
ReadFixture::ReadFixture()
    : platform_({PosixFileSystem(), &sink_, IniSettingsStore(), &clock_}) {
  ResetProcessState();
  install_dir_ = env_.root() + "/inst/";
  EXPECT_TRUE(LayOutInstallation(install_dir_).ok());
  RunStartUp(Process().Start);
  company_path_ = CrearEmpresa(Process().Company, "EMP");
  std::string password;
  EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, company_path_, password),
            OpenOutcome::kOpened);
  handler_ = std::make_unique<RpcHandler>();
  connection_ = handler_->OpenConnection(false);
  const json created = Request("create", {{"progid", "QVOLE57.Enlace"}});
  EXPECT_TRUE(created.contains("result")) << created.dump();
  if (created.contains("result")) enlace_ = created["result"]["$object"].get<uint64_t>();
}

// The connection is closed while its handler still exists. Members are destroyed after this body,
// so the state is reset with the platform and the temporary directory still in place.
ReadFixture::~ReadFixture() {
  if (handler_) handler_->CloseConnection(connection_);
  handler_.reset();
  ResetProcessState();
}

void ReadFixture::Insert(int n, const std::vector<Row>& rows) {
  RunFramed([&] {
    const FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
    for (const Row& row : rows) {
      // The field buffer is shared by successive rows, so without this a value of the previous row
      // would remain in each field the next row does not name.
      ClearRow(n);
      for (const auto& [code, text] : row.codes) {
        // Indexes start at 1, so a result of 0 means that the file has no such code. The ASSERT
        // leaves the lambda, and the remaining rows are not inserted.
        const int i = t.FieldByCode[static_cast<size_t>(code)];
        ASSERT_GT(i, 0) << "file " << n << " has no field with code " << code;
        SetField(n, i, text);
      }
      for (const Row::Element& e : row.elements) {
        const int first = t.FieldByCode[static_cast<size_t>(e.code)];
        ASSERT_GT(first, 0) << "file " << n << " has no field with code " << e.code;
        // Array elements lie in consecutive fields: if the code opens at index 20, element 14 goes
        // to index 34.
        SetField(n, first + e.element, e.text);
      }
      for (const auto& [index, text] : row.fields) SetField(n, index, text);
      ASSERT_GE(InsertRecord(Process().Company, n), 1);
    }
  });
}

void ReadFixture::InsertAccounts(int n, const std::vector<AccountRow>& accounts) {
  std::vector<Row> rows;
  for (const AccountRow& a : accounts) rows.push_back(AccountRecord(a));
  Insert(n, rows);
}

void ReadFixture::InsertLines(int n, const std::vector<LineRow>& lines) {
  std::vector<Row> rows;
  for (const LineRow& l : lines) rows.push_back(LineRecord(l));
  Insert(n, rows);
}

json ReadFixture::Request(const std::string& method, const json& params) {
  const int id = next_id_++;
  bool close = false;
  // dump() without an indent puts the request on one line. The close flag is required by the call
  // but not looked at here.
  const std::string out = handler_->HandleLine(
      connection_,
      json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump(), close);
  json response = json::parse(out);
  EXPECT_EQ(response["id"], id);
  return response;
}

json ReadFixture::Invoke(const std::string& member, json args, json named) {
  json params = {{"object", enlace_}, {"member", member}, {"args", std::move(args)}};
  // The "named" key is sent only when the caller gave a value; a null default leaves it out.
  if (!named.is_null()) params["named"] = std::move(named);
  return Request("invoke", params);
}

json ReadFixture::Call(const std::string& member, json args, json named) {
  const json response = Invoke(member, std::move(args), std::move(named));
  EXPECT_TRUE(response.contains("result")) << member << ": " << response.dump();
  // The failure above is not fatal, so the test goes on with a null value. The key is checked
  // first because indexing a const json requires it to exist.
  if (!response.contains("result")) return json();
  return response["result"]["value"];
}

json ReadFixture::CallError(const std::string& member, json args, int32_t number) {
  const json response = Invoke(member, std::move(args));
  EXPECT_TRUE(response.contains("error")) << member << ": " << response.dump();
  if (!response.contains("error")) return json();
  EXPECT_EQ(response["error"]["data"]["number"], number) << response.dump();
  return response["error"];
}

// The result refers into the argument, so a temporary passed here must not be used beyond the same
// full expression. kNone is static so that the reference returned after a failure stays valid.
const json& ReadFixture::Props(const json& object) {
  static const json kNone = json::object();
  if (!object.is_object() || !object.contains("props")) {
    ADD_FAILURE() << "not an object with properties: " << object.dump();
    return kNone;
  }
  return object["props"];
}

// Keeps the order of the items. A value that is not a collection records a failure and gives an
// empty vector, as a collection without items does, but that one without a failure.
std::vector<double> ReadFixture::Amounts(const json& collection) {
  std::vector<double> out;
  if (!collection.is_object() || !collection.contains("items")) {
    ADD_FAILURE() << "not a collection: " << collection.dump();
    return out;
  }
  for (const json& item : collection["items"]) out.push_back(Props(item)["Importe"].get<double>());
  return out;
}

}  // namespace qv::testing
