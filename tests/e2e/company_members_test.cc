// Companies through `qvole57 serve`, as a client meets them: creating one, listing,
// opening it by every form of its name and with or without its password, the questions
// about the open company, its configuration fields and keys, and names and header files
// that must be refused without harm to the server or to files outside the data
// directory.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using qvole57::Value;

constexpr int32_t kCompanyMissing = -2147171503;  // 0x8004C351
constexpr int32_t kCompanyNumber = -2147171502;   // 0x8004C352
constexpr int32_t kPassword = -2147171500;        // 0x8004C354
constexpr int32_t kNoCompanyOpen = -2147171498;   // 0x8004C356
constexpr int32_t kVersionRefused = 59999;
constexpr int32_t kNoDataDirectory = 50012;

constexpr const char* kServerSource = "Veltrano OLE Server";
constexpr const char* kNoCompanyText = "Empresa No Abierta ... Abrir Empresa y reintentar";
constexpr const char* kVersionAdvice =
    " - Debe actualizar Veltrano en todos los equipos que accedan a estos datos.";

// Positions (0-based) and widths of header fields the tests look at in the file itself.
struct Field {
  size_t offset;
  size_t width;
};
constexpr Field kComun{0, 2}, kEfectos1{5, 20}, kNivel{25, 5}, kAux{30, 4}, kAño{91, 2},
    kPassword1{95, 4}, kDocumento{126, 6}, kContador1{153, 4}, kMonedaBase{172, 1},
    kApertura{180, 2}, kDireccion{512, 35};

std::string CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", local.tm_year % 100);
  return buf;
}

class CompanyMembersTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    data_dir_ = Setting("DATOS_DIR");
    ASSERT_FALSE(data_dir_.empty()) << SlurpFile(env_.user_ini());
    if (data_dir_.back() != '/') data_dir_ += '/';
    client_ = std::make_unique<qvole57::Client>(socket_);
    enlace_ = client_->create();
  }

  void TearDown() override {
    enlace_ = qvole57::Dispatch();
    client_.reset();
    ServedTest::TearDown();
  }

  // A value of the product's settings section in the user's settings file.
  std::string Setting(const std::string& name) {
    const std::string text = SlurpFile(env_.user_ini());
    const std::string key = "\n" + name + "=";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = text.find_first_of("\r\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // Adds a value to the product's settings section of the user's settings file.
  void AddSetting(const std::string& name, const std::string& value) {
    std::string text = SlurpFile(env_.user_ini());
    const std::string section = "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n";
    size_t at = text.find(section);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + section.size(), name + "=" + value + "\n");
    WriteText(env_.user_ini(), text);
  }

  std::string Header(const std::string& path) { return SlurpFile(path); }
  static std::string FieldOf(const std::string& header, Field f) {
    return header.size() >= f.offset + f.width ? header.substr(f.offset, f.width) : "<short>";
  }

  std::vector<std::string> Empresas() {
    Value list = enlace_.call("Empresas");
    std::vector<std::string> out;
    for (size_t i = 1; i <= list.count(); ++i) out.push_back(list.item(i).as_string());
    return out;
  }

  std::string Call(const char* member) { return enlace_.call(member).as_string(); }
  std::string Config(const std::string& name) { return enlace_.get("Config", name).as_string(); }
  void SetConfig(const std::string& name, const std::string& value) {
    enlace_.let("Config", name, value);
  }
  void Open(const std::string& name) { enlace_.call("AbrirEmpresa", name); }

  std::string data_dir_;
  std::unique_ptr<qvole57::Client> client_;
  qvole57::Dispatch enlace_;
};

TEST_F(CompanyMembersTest, ACreatedCompanyIsListedAndOpensByEveryFormOfItsName) {
  EXPECT_TRUE(Empresas().empty());
  // Only the name: the other five parameters take their literal defaults.
  const std::string path = enlace_.call("CrearEmpresa", "EMP").as_string();
  ASSERT_EQ(path, data_dir_ + "EMP.QVT");
  const std::string header = Header(path);
  ASSERT_EQ(header.size(), 182u);
  EXPECT_EQ(FieldOf(header, kComun), "01");
  EXPECT_EQ(FieldOf(header, kAño), CurrentYear());
  EXPECT_EQ(FieldOf(header, kNivel), "12345");
  EXPECT_EQ(FieldOf(header, kAux), "0010");
  EXPECT_EQ(FieldOf(header, kMonedaBase), "\x01");
  EXPECT_EQ(FieldOf(header, kApertura), "01");
  EXPECT_EQ(FieldOf(header, kDocumento), "000001");
  EXPECT_EQ(FieldOf(header, kPassword1), "    ");
  EXPECT_EQ(Empresas(), std::vector<std::string>{path});
  // A creation leaves no company open: the client opens the new one by its path.
  EXPECT_EQ(Call("NumeroEmpresa"), "");
  EXPECT_EQ(ErrorOf([&] { enlace_.call("LeerPlan", "4*"); }).number(), kNoCompanyOpen);

  // A second object lists it as soon as it is created.
  qvole57::Dispatch other = client_->create();
  Value listed = other.call("Empresas");
  ASSERT_EQ(listed.count(), 1u);
  EXPECT_EQ(listed.item(1).as_string(), path);

  AddSetting("Active", "EMP");
  struct Case {
    const char* how;
    std::string name;
  };
  const Case cases[] = {
      {"bare name", "EMP"},
      {"full path", path},
      {"name with the extension in another case", "emp.qvt"},
      {"empty: the Active setting", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    enlace_.call("CerrarEmpresa");
    ASSERT_EQ(Call("NumeroEmpresa"), "");
    Open(c.name);
    EXPECT_EQ(Call("NumeroEmpresa"), "01");
    EXPECT_EQ(Call("Empresa"), path);
    EXPECT_EQ(Call("MesInicioEjercicio"), "01");
    EXPECT_EQ(Call("Año"), CurrentYear());
    EXPECT_EQ(Call("EmpresaAñoAnterior"), "");
    // A framed member works on the open company.
    EXPECT_NO_THROW(enlace_.call("LeerPlan", "4*"));
    EXPECT_EQ(enlace_.get("ContadorPlan").as_long(), 0);
  }
  // Closing empties the number only; the header path stays.
  enlace_.call("CerrarEmpresa");
  EXPECT_EQ(Call("NumeroEmpresa"), "");
  EXPECT_EQ(Call("Empresa"), path);
}

TEST_F(CompanyMembersTest, TheYearOfAMonthFollowsTheOpeningMonth) {
  const std::string path = enlace_.call("CrearEmpresa", "EMP").as_string();
  Open(path);
  SetConfig("APERTURA", "07");
  SetConfig("AÑO", "99");
  // Config writes the file; the open company's header changes at the next opening.
  EXPECT_EQ(Call("MesInicioEjercicio"), "01");
  Open(path);
  EXPECT_EQ(Call("MesInicioEjercicio"), "07");
  struct Case {
    int mes;
    const char* year;
  };
  const Case cases[] = {{0, "99"},   {1, "100"},  {3, "100"}, {6, "100"}, {7, "99"},
                        {12, "99"},  {13, "100"}, {14, "100"}};
  for (const Case& c : cases) {
    Value mes = c.mes;
    EXPECT_EQ(enlace_.call("año", qvole57::ref(mes)).as_string(), c.year) << "mes " << c.mes;
  }
  EXPECT_EQ(Call("Año"), "99");

  // The previous year's company: a bare name lives in the data directory.
  SetConfig("Empresa Anterior", "EMP98.QVT");
  EXPECT_EQ(Call("EmpresaAñoAnterior"), data_dir_ + "EMP98.QVT");
  SetConfig("Empresa Anterior", "/otro/sitio/EMP98.QVT");
  EXPECT_EQ(Call("EmpresaAñoAnterior"), "/otro/sitio/EMP98.QVT");
  SetConfig("Empresa Anterior", "");
  EXPECT_EQ(Call("EmpresaAñoAnterior"), "");
}

TEST_F(CompanyMembersTest, APasswordSetByTheToolGuardsTheCompany) {
  const std::string open_before = enlace_.call("CrearEmpresa", "EMP").as_string();
  const std::string path = enlace_.call("CrearEmpresa", "CLAVE").as_string();
  RunResult passwd = RunWithInput({QVOLE57_BINARY, "passwd", path}, {}, "s3cR\n");
  ASSERT_EQ(passwd.status, 0) << passwd.err;
  EXPECT_EQ(passwd.out.find("s3cR"), std::string::npos);
  EXPECT_NE(FieldOf(Header(path), kPassword1), "    ");
  EXPECT_EQ(FieldOf(Header(path), kPassword1).find("s3cR"), std::string::npos);

  // nullptr: the password left out. A company open before a refused opening does not
  // stay open either.
  for (const char* wrong : {static_cast<const char*>(nullptr), "", "S3CR", "s3c", "s3cR "}) {
    SCOPED_TRACE(wrong ? wrong : "(left out)");
    Open(open_before);
    ASSERT_EQ(Call("NumeroEmpresa"), "01");
    qvole57::Error e = ErrorOf([&] {
      if (wrong == nullptr) {
        Open("CLAVE");
      } else {
        Value given = wrong;
        enlace_.call("AbrirEmpresa", "CLAVE", qvole57::ref(given));
      }
    });
    EXPECT_EQ(e.code(), -32000);
    EXPECT_EQ(e.number(), kPassword);
    EXPECT_EQ(e.source(), kServerSource);
    EXPECT_EQ(e.description(), "Password Empresa Veltrano no válido: \nCLAVE");
    EXPECT_EQ(Call("NumeroEmpresa"), "");
    qvole57::Error guard = ErrorOf([&] { enlace_.call("LeerPlan", "4*"); });
    EXPECT_EQ(guard.number(), kNoCompanyOpen);
    EXPECT_EQ(guard.source(), kServerSource);
    EXPECT_EQ(guard.description(), kNoCompanyText);
    EXPECT_EQ(Config("NIVEL"), "No hay una empresa abierta");
  }

  Value password = "s3cR";
  enlace_.call("AbrirEmpresa", "CLAVE", qvole57::ref(password));
  EXPECT_EQ(password.as_string(), "s3cR");
  EXPECT_EQ(Call("NumeroEmpresa"), "02");
  EXPECT_EQ(Call("Empresa"), path);
  EXPECT_NO_THROW(enlace_.call("LeerPlan", "4*"));

  // The password field reads as empty text and cannot be written through Config.
  const std::string stored = Header(path);
  EXPECT_EQ(Config("PASSWORD1"), "");
  SetConfig("PASSWORD1", "abcd");
  SetConfig("password2", "");
  EXPECT_EQ(Header(path), stored);

  // The tool clears it again; then any password opens the company.
  ASSERT_EQ(RunWithInput({QVOLE57_BINARY, "passwd", path}, {}, "\n").status, 0);
  Value anything = "whatever";
  enlace_.call("AbrirEmpresa", "CLAVE", qvole57::ref(anything));
  EXPECT_EQ(Call("NumeroEmpresa"), "02");
  EXPECT_EQ(log().find("s3cR"), std::string::npos) << log();
}

TEST_F(CompanyMembersTest, SwitchesInThePasswordCreateACompanyAndTheNumberSkipsTakenOnes) {
  Value password = "/C";
  enlace_.call("AbrirEmpresa", "NUEVA", qvole57::ref(password));
  const std::string path = data_dir_ + "NUEVA.QVT";
  EXPECT_EQ(password.as_string(), path);
  EXPECT_EQ(Call("Empresa"), path);
  EXPECT_EQ(Call("NumeroEmpresa"), "");  // created, not opened
  EXPECT_EQ(Empresas(), std::vector<std::string>{path});
  std::string header = Header(path);
  ASSERT_EQ(header.size(), 182u);
  EXPECT_EQ(FieldOf(header, kComun), "01");
  EXPECT_EQ(FieldOf(header, kNivel), "12340");  // the record's own default: no N switch
  EXPECT_EQ(Config("NIVEL"), "No hay una empresa abierta");

  Open(password.as_string());
  EXPECT_EQ(Config("nivel"), "12340");
  EXPECT_EQ(Config("NIVEL2"), "2");
  EXPECT_EQ(Config("AUX3"), "10");

  // A header of that name exists and company 02 has a data file: the next creation of the
  // same name takes number 03 and the first free variant of the name.
  WriteText(data_dir_ + "PLANC02.QVd", "");
  password = "/c/A:2007/N:123/M:12/P:04/Z:ignored";
  enlace_.call("AbrirEmpresa", "nueva.qvt", qvole57::ref(password));
  const std::string second = data_dir_ + "nueva~1.QVt";
  EXPECT_EQ(password.as_string(), second);
  header = Header(second);
  ASSERT_EQ(header.size(), 182u);
  EXPECT_EQ(FieldOf(header, kComun), "03");
  EXPECT_EQ(FieldOf(header, kAño), "20");
  EXPECT_EQ(FieldOf(header, kNivel), "123  ");
  EXPECT_EQ(FieldOf(header, kMonedaBase), "\x01");
  EXPECT_EQ(FieldOf(header, kApertura), "04");
  EXPECT_EQ(Empresas(), (std::vector<std::string>{path, second}));
  // The company that was open is not left open under the new company's number.
  EXPECT_EQ(Call("NumeroEmpresa"), "");
  EXPECT_EQ(Header(path).size(), 182u);

  // A hidden header is not listed, but its number stays taken.
  const std::string hidden = enlace_.call("CrearEmpresa", ".OCULTA").as_string();
  EXPECT_EQ(hidden, data_dir_ + ".OCULTA.QVT");
  EXPECT_EQ(FieldOf(Header(hidden), kComun), "04");
  const std::string other = enlace_.call("CrearEmpresa", "OTRA").as_string();
  EXPECT_EQ(FieldOf(Header(other), kComun), "05");
  EXPECT_EQ(Empresas(), (std::vector<std::string>{path, other, second}));
}

TEST_F(CompanyMembersTest, ConfigReadsAndWritesFieldsAndKeys) {
  const std::string path = enlace_.call("CrearEmpresa", "EMP").as_string();
  // No company open: reading answers a text, writing does nothing.
  EXPECT_EQ(Config("NIVEL"), "No hay una empresa abierta");
  SetConfig("NIF", "B00000000");
  SetConfig("ZONA", "NORTE");
  EXPECT_EQ(Header(path).size(), 182u);

  Open("EMP");
  // A key that is no field goes to the configuration text, after the blanks that fill
  // the file up to its start.
  SetConfig("Zona", "NORTE");
  std::string header = Header(path);
  ASSERT_EQ(header.size(), 1024u + 13u);
  EXPECT_EQ(header.substr(182, 1024 - 182), std::string(1024 - 182, ' '));
  EXPECT_EQ(header.substr(1024), "ZONA=NORTE\r\n\x1A");
  EXPECT_EQ(Config("zona"), "NORTE");

  Value list = enlace_.get("LeerConfig");
  ASSERT_EQ(list.count(), 71u);
  EXPECT_EQ(list.item(1).as_string(), "COMUN\t01");
  EXPECT_EQ(list.item(21).as_string(), "AÑO\t" + CurrentYear());
  EXPECT_EQ(list.item(70).as_string(), "RecalcularPresupuesto\t");
  EXPECT_EQ(list.item(71).as_string(), "ZONA\tNORTE");

  struct Case {
    const char* name;
    const char* value;     // nullptr: read only
    std::string expected;  // what Config reads afterwards
  };
  const Case cases[] = {
      {"nivel", nullptr, "12345"},
      {"NIVEL2", nullptr, "2"},
      {"AUX3", nullptr, "10"},
      {"NIF", "B12345678", "B12345678      "},
      {"EFECTOS1", "1234567890123456789012345", "12345678901234567890"},
      {"CONTADOR1", "42", "42"},
      {"CONTADOR1", "abc", "42"},
      {"CONTADOR1", "", "0"},
      {"ARCHIVOMONEDABASE", "300", "1"},
      {"DIRECCION", "Avenida de España 3", "Avenida de España 3" + std::string(16, ' ')},
      {"RecalcularPresupuesto", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " := " + (c.value ? c.value : "(read only)"));
    if (c.value != nullptr) SetConfig(c.name, c.value);
    EXPECT_EQ(Config(c.name), c.expected);
  }
  header = Header(path);
  EXPECT_EQ(FieldOf(header, kEfectos1), "12345678901234567890");
  EXPECT_EQ(FieldOf(header, kContador1), std::string(4, '\0'));
  EXPECT_EQ(FieldOf(header, kMonedaBase), "\x01");
  EXPECT_EQ(FieldOf(header, kDireccion), "Avenida de Espa\xF1" "a 3" + std::string(16, ' '));
  EXPECT_EQ(header.substr(1024), "ZONA=NORTE\r\n\x1A");

  // A key matches a line by its first characters; a shorter text leaves no trace of the
  // longer one; an empty value removes the line.
  SetConfig("ZON", "SUR");
  EXPECT_EQ(Config("ZON"), "SUR");
  EXPECT_EQ(Config("ZONA"), "");
  EXPECT_EQ(Header(path).substr(1024), std::string("ZON=SUR\r\n\x1A") + std::string(3, '\0'));
  SetConfig("zon", "");
  EXPECT_EQ(Config("ZON"), "");
  EXPECT_EQ(enlace_.get("LeerConfig").count(), 70u);

  // A configuration text written by the product: a key that ends an earlier key is not
  // listed again, a line without "=" is skipped, and a key of the name list is read from
  // the text.
  header = Header(path).substr(0, 1024) +
           "AKEY=1\r\nKEY=2\r\nRECALCULARPRESUPUESTO=1\r\nsin igual\r\n\x1A";
  WriteText(path, header);
  EXPECT_EQ(Config("RecalcularPresupuesto"), "1");
  list = enlace_.get("LeerConfig");
  ASSERT_EQ(list.count(), 72u);
  EXPECT_EQ(list.item(70).as_string(), "RecalcularPresupuesto\t1");
  EXPECT_EQ(list.item(71).as_string(), "AKEY\t1");
  EXPECT_EQ(list.item(72).as_string(), "RECALCULARPRESUPUESTO\t1");
}

TEST_F(CompanyMembersTest, BadNamesAndHeadersAreRefusedAndTheServerGoesOn) {
  const std::string good = enlace_.call("CrearEmpresa", "EMP").as_string();
  const std::string outside = fs::path(data_dir_).parent_path().parent_path().string() + "/";
  // A valid header outside the data directory, which no relative name may reach, and a
  // folder inside it through which "sub/../../" would climb out.
  fs::copy_file(good, outside + "FUERA.QVT");
  fs::create_directory(data_dir_ + "sub");

  const std::vector<std::string> before = Empresas();
  struct Creation {
    std::string name;
    std::string password;  // "" for CrearEmpresa, else AbrirEmpresa with these switches
  };
  const Creation creations[] = {
      {"../NUEVA", ""}, {"sub/../../NUEVA", ""}, {"../NUEVA", "/C"}, {"./../NUEVA.QVT", "/C"}};
  for (const Creation& c : creations) {
    SCOPED_TRACE(c.name + " " + c.password);
    qvole57::Error e = ErrorOf([&] {
      if (c.password.empty()) {
        enlace_.call("CrearEmpresa", c.name);
      } else {
        Value password = c.password;
        enlace_.call("AbrirEmpresa", c.name, qvole57::ref(password));
      }
    });
    EXPECT_EQ(e.number(), kNoDataDirectory);
    EXPECT_EQ(e.source(), "QVOLE41");
    EXPECT_EQ(e.description().rfind("RUTA= ", 0), 0u) << e.description();
  }
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    EXPECT_EQ(entry.path().filename().string().find("NUEVA"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(Empresas(), before);

  // Header files that cannot be opened.
  WriteText(data_dir_ + "CORTA.QVT", "01" + std::string(98, '0'));
  WriteText(data_dir_ + "VACIA.QVT", "");
  std::string zero = Header(good);
  zero.replace(0, 2, "00");
  WriteText(data_dir_ + "CERO.QVT", zero);
  std::string blanks = Header(good);
  blanks.replace(0, 2, "  ");
  WriteText(data_dir_ + "BLANCOS.QVT", blanks);
  WriteText(data_dir_ + "TEXTO.QVT", std::string(300, 'x'));
  struct Opening {
    std::string name;
    int32_t number;
    std::string source;
    std::string description;
  };
  const Opening openings[] = {
      {"../FUERA", kCompanyMissing, kServerSource, "Empresa Veltrano no existe: \n../FUERA"},
      {"sub/../../FUERA.QVT", kCompanyMissing, kServerSource,
       "Empresa Veltrano no existe: \nsub/../../FUERA.QVT"},
      {"NADA", kCompanyMissing, kServerSource, "Empresa Veltrano no existe: \nNADA"},
      {"EMP.QVT ", kCompanyMissing, kServerSource, "Empresa Veltrano no existe: \nEMP.QVT "},
      {"VACIA", kCompanyMissing, kServerSource, "Empresa Veltrano no existe: \nVACIA"},
      {"CORTA", kVersionRefused, "",
       std::string("El archivo de cabecera de la empresa está incompleto: tiene 100 bytes y "
                   "una cabecera ocupa 182") + kVersionAdvice},
      {"CERO", kCompanyNumber, kServerSource, "Número Empresa Veltrano no válido: \nCERO"},
      {"BLANCOS", kCompanyNumber, kServerSource, "Número Empresa Veltrano no válido: \nBLANCOS"},
  };
  for (const Opening& c : openings) {
    SCOPED_TRACE(c.name);
    Open(good);
    ASSERT_EQ(Call("NumeroEmpresa"), "01");
    qvole57::Error e = ErrorOf([&] { Open(c.name); });
    EXPECT_EQ(e.code(), -32000);
    EXPECT_EQ(e.number(), c.number);
    EXPECT_EQ(e.source(), c.source);
    EXPECT_EQ(e.description(), c.description);
    EXPECT_EQ(Call("NumeroEmpresa"), "");
    EXPECT_EQ(ErrorOf([&] { enlace_.call("LeerPlan", "4*"); }).number(), kNoCompanyOpen);
  }
  // Not a header at all: refused with a reason, whatever its bytes happen to say.
  qvole57::Error text = ErrorOf([&] { Open("TEXTO"); });
  EXPECT_TRUE(text.number() == kVersionRefused || text.number() == kCompanyNumber)
      << text.number() << " " << text.description();
  EXPECT_FALSE(text.description().empty());

  // Nothing was written to the refused files, and the server still serves.
  EXPECT_EQ(Header(data_dir_ + "CORTA.QVT").size(), 100u);
  EXPECT_EQ(Header(data_dir_ + "VACIA.QVT").size(), 0u);
  EXPECT_EQ(Header(outside + "FUERA.QVT"), Header(good));
  EXPECT_TRUE(server_->running());
  Open("EMP");
  EXPECT_EQ(Call("NumeroEmpresa"), "01");
  EXPECT_NO_THROW(enlace_.call("LeerPlan", "4*"));
  EXPECT_EQ(client_->info()["name"], "QVOLE57");
}

TEST_F(CompanyMembersTest, AHeaderRemovedWhileTheCompanyIsOpenIsNeverRecreated) {
  const std::string path = enlace_.call("CrearEmpresa", "EMP").as_string();
  Open("EMP");
  ASSERT_TRUE(fs::remove(path));
  EXPECT_EQ(Config("NIVEL"), "");
  EXPECT_EQ(Config("ZONA"), "");
  SetConfig("NIF", "B12345678");
  SetConfig("ZONA", "NORTE");
  EXPECT_FALSE(fs::exists(path));
  qvole57::Error e = ErrorOf([&] { enlace_.get("LeerConfig"); });
  EXPECT_EQ(e.number(), 53);
  EXPECT_EQ(e.source(), kServerSource);
  EXPECT_EQ(e.description(), "No se ha encontrado el archivo");
  // The answers that come from the header read at opening go on.
  EXPECT_EQ(Call("NumeroEmpresa"), "01");
  EXPECT_EQ(Call("MesInicioEjercicio"), "01");
  EXPECT_EQ(ErrorOf([&] { Open("EMP"); }).number(), kCompanyMissing);
  EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace qv::testing
