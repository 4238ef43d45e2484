// Fixture of the reader tests: a real installation and company in a temporary directory,
// records inserted through the record layer and the LMDB index engine, and a client
// connection to the object host so members are called as a client calls them.
//
// Every test gets:
//   - settings, folders and home pointed into a fresh temporary directory (TempEnv), a
//     message sink that records, and a fixed clock (15 June 2024);
//   - the installation `init` lays out (dictionaries, currency and VAT files, settings
//     with iCurrDigits=2), start-up run, so amounts round to two decimals;
//   - a company "EMP" created and opened (Process() holds it open);
//   - an RpcHandler with one connection and one Enlace created through it.
// Nothing touches the real user's files.
//
// Inserting records: Insert(n, rows) opens the company's files once (as a framed call
// does), and for each row starts from an empty record (blanks in text fields, "0" in
// numeric ones), applies the row's values and inserts it with InsertRecord, so every
// index key is built by the server's own key code. Rows name fields by dictionary code
// (Row::Code) or by field index (Row::Field); texts are Windows-1252 and are cut or
// padded to the field's width by the record layer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/rpc_handler.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/test_env.h"

namespace qv::testing {

// One record to insert: values by dictionary code, by element of the array column that
// a code opens (element 0 is the field with the code itself), and by field index, applied
// in that order.
struct Row {
  struct Element {
    int code;
    int element;
    std::string text;
  };
  std::vector<std::pair<int, std::string>> codes;
  std::vector<Element> elements;
  std::vector<std::pair<int, std::string>> fields;
  Row& Code(int code, std::string text) {
    codes.emplace_back(code, std::move(text));
    return *this;
  }
  Row& At(int code, int element, std::string text) {
    elements.push_back({code, element, std::move(text)});
    return *this;
  }
  Row& Field(int index, std::string text) {
    fields.emplace_back(index, std::move(text));
    return *this;
  }
};

// An account of a chart file (1, 8, 9): code, title, level and the fifteen debit and
// credit totals by period (0 opening, 1..12 months, 13 regularisation, 14 closing).
struct AccountRow {
  std::string code;
  std::string title;
  std::string level = "0";
  std::array<double, 15> debe{};
  std::array<double, 15> haber{};
};
// The row of an account of a chart file (totals in the arrays of codes 12 and 13).
Row AccountRecord(const AccountRow& a);

// A budget (file 6): code, title, level, the twelve monthly amounts (January first).
Row BudgetRecord(const std::string& code, const std::string& title, const std::string& level,
                 const std::array<double, 12>& months);

// A journal or analytic journal line. `date` is DD/MM/YY; tipo "1" debit, "2" credit;
// importe is the signed amount (credits negative) as a number text.
struct LineRow {
  std::string date;
  std::string account;
  std::string asiento = "000001";
  std::string description;
  std::string tipo = "1";
  std::string importe = "0";
  std::string reference;
  std::string cost_centre;  // code 19 (the account of an analytic line)
  std::string punteo = "0";
  std::string diario = "1";
  std::string canal = "000";
  std::string usuario = "99";
  std::string moneda = "0";
  std::string cambio_moneda = "0";
  std::string valor_moneda = "0";
  std::string fecha_grabacion;  // DD/MM/YY; empty leaves the field blank
};
Row LineRecord(const LineRow& l);

// The file form of a DD/MM/YY date ("15/01/24" gives "B40115").
std::string FileDate(const std::string& client_date);

class FixedClock : public Clock {
 public:
  std::string TodayText() override { return "06-15-2024"; }
};

class ReadFixture : public ::testing::Test {
 protected:
  ReadFixture();
  ~ReadFixture() override;

  // Inserts the rows into file n of the open company, in order.
  void Insert(int n, const std::vector<Row>& rows);
  void InsertAccounts(int n, const std::vector<AccountRow>& accounts);
  void InsertLines(int n, const std::vector<LineRow>& lines);

  // The wire: one request through the RpcHandler. Invoke returns the whole response
  // object ("result" or "error"); Call expects success and returns result.value.
  nlohmann::json Invoke(const std::string& member, nlohmann::json args = nlohmann::json::array(),
                        nlohmann::json named = nlohmann::json());
  nlohmann::json Call(const std::string& member, nlohmann::json args = nlohmann::json::array(),
                      nlohmann::json named = nlohmann::json());
  // Invokes member and expects an error whose automation number is `number`; returns the
  // error object.
  nlohmann::json CallError(const std::string& member, nlohmann::json args, int32_t number);
  // Any request (method and params) on the fixture's connection; returns the response.
  nlohmann::json Request(const std::string& method, const nlohmann::json& params);

  // The snapshot properties of an object value ({"$object": id, "props": {...}}).
  static const nlohmann::json& Props(const nlohmann::json& object);
  // The Importe of every item of a collection value (coldebe / colhaber).
  static std::vector<double> Amounts(const nlohmann::json& collection);

  const std::string& CompanyPath() const { return company_path_; }
  const std::string& InstallDir() const { return install_dir_; }
  uint64_t enlace() const { return enlace_; }

  TempEnv env_;
  RecordingSink sink_;
  FixedClock clock_;
  ScopedPlatform platform_;
  std::string install_dir_;
  std::string company_path_;
  std::unique_ptr<RpcHandler> handler_;
  uint64_t connection_ = 0;
  uint64_t enlace_ = 0;
  int next_id_ = 1;
};

}  // namespace qv::testing
