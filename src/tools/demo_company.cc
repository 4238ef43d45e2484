/*
 * Creates a sample company and fills it by invoking an Enlace's members by name. CreateDemoCompany
 * looks for an existing header first, then hands a Demo to Run, which creates and opens the
 * company, reads its year, and writes chart, party data, entries and budget before closing it.
 * Demo wraps each invocation, turning an automation error into a DemoError that names the member
 * and ends Run at once. Post relies on state that Demo carries between calls, the year and the
 * line reference, so Run sets these before posting.
 */
#include "tools/demo_company.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "company/installation.h"
#include "platform/codepage.h"
#include "platform/file_names.h"
#include "platform/os_path.h"
#include "server/enlace.h"

namespace qv {

namespace {

// Member names and texts are written here in UTF-8; the objects hold Windows-1252.
std::string Cp(const std::string& utf8) { return Utf8ToCp1252(utf8).value_or(utf8); }

Variant Text(const std::string& utf8) { return Variant::String(Cp(utf8)); }
Variant Amount(double v) { return Variant::Double(v); }

// A member's error, with the member's name, ends the demo.
class DemoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The year stays empty until set_year, and Post puts it in every date, so set_year comes before
// the first Post. The reference holds from one Post to the next until it is set again.
class Demo {
 public:
  explicit Demo(std::shared_ptr<Enlace> e) : e_(std::move(e)) {}

  // The code page is crossed both ways here: the member name goes in as Windows-1252 and the error
  // description comes back as UTF-8. Only AutomationError is translated; other exceptions pass
  // through.
  Variant Call(const std::string& member, std::vector<Variant> args,
               InvokeKind kind = InvokeKind::kDefault) {
    try {
      return e_->Invoke(Cp(member), kind, std::move(args)).value;
    } catch (const AutomationError& err) {
      throw DemoError(member + ": " + Cp1252ToUtf8(err.description()) + " (error " +
                      std::to_string(err.number()) + ")");
    }
  }
  void Let(const std::string& member, Variant value) {
    Call(member, {std::move(value)}, InvokeKind::kLet);
  }

  struct Line {
    const char* account;
    int type;  // 1 debit, 2 credit
    double amount;
  };
  // One entry dated day/month of the company's year; its VAT and portfolio lines are
  // added by more() before it is posted.
  template <typename More>
  void Post(int day, int month, const std::string& text, std::initializer_list<Line> lines,
            More more) {
    char date[16];
    std::snprintf(date, sizeof date, "%02d/%02d/%s", day, month, year_.c_str());
    Let("Fecha", Text(date));
    Let("Número", Text(""));
    for (const Line& l : lines) {
      Call("AñadirApunte", {Text(l.account), Text(text), Variant::Byte(static_cast<uint8_t>(l.type)),
                            Amount(l.amount), Text("1"), Variant::Integer(0), Text("000"),
                            Text(reference_)});
    }
    // more() runs after the lines and before GrabarAsiento, because its VAT, portfolio and
    // analytic lines belong to the entry still being built. It gets the date so they can repeat
    // it.
    more(std::string(date));
    const Variant status = Call("GrabarAsiento", {});
    // An answer that is zero or not numeric counts as success. A non-zero number throws before
    // entries_ grows, so the count covers posted entries only.
    if (status.IsNumeric() && status.ToLong() != 0) {
      throw DemoError("GrabarAsiento: entry of " + std::string(date) + " answered " +
                      std::to_string(status.ToLong()));
    }
    ++entries_;
  }
  void Post(int day, int month, const std::string& text, std::initializer_list<Line> lines) {
    Post(day, month, text, lines, [](const std::string&) {});
  }

  void set_year(std::string yy) { year_ = std::move(yy); }
  // The reference of the lines of the entries posted next ("" for none).
  void set_reference(std::string reference) { reference_ = std::move(reference); }
  int entries() const { return entries_; }

 private:
  std::shared_ptr<Enlace> e_;
  std::string year_;
  std::string reference_;
  int entries_ = 0;
};

// Rounds to two decimals, halves away from zero: 88.2525 becomes 8825.25, then 8825, then 88.25.
double Cents(double v) { return std::round(v * 100) / 100; }

struct Party {
  const char* account;
  const char* name;
  const char* nif;
  const char* address;
  const char* cp;
  const char* town;
  const char* province;
};

const Party kCustomers[] = {
    {"43000001", "Ferretería Lucero S.L.", "B12345674", "Calle Mayor 12", "28013", "Madrid",
     "Madrid"},
    {"43000002", "Panadería Ortega", "47111222K", "Avenida del Puerto 4", "46024", "Valencia",
     "Valencia"},
    {"43000003", "Talleres Briones S.A.", "A23456781", "Polígono Sur, nave 7", "41016",
     "Sevilla", "Sevilla"},
    {"43000004", "Librería Cántico", "B34567892", "Plaza Nueva 3", "50003", "Zaragoza",
     "Zaragoza"},
};
const Party kSuppliers[] = {
    {"40000001", "Suministros Norte S.L.", "B45678903", "Calle Ría 21", "48001", "Bilbao",
     "Vizcaya"},
    {"40000002", "Papelera Ibérica S.A.", "A56789014", "Carretera de Toledo km 4", "45004",
     "Toledo", "Toledo"},
};

// Each stage builds on earlier ones: accounts and cost centres are created before the entries that
// name them. A DemoError can leave this function with the company still open; CreateDemoCompany
// then closes it.
void Run(Demo& d, std::string* header_path) {
  // The returned path stays in the server's code page for AbrirEmpresa; only the caller's copy is
  // converted to UTF-8.
  const Variant path = d.Call("CrearEmpresa", {Text(kDemoCompanyName)});
  *header_path = Cp1252ToUtf8(path.ToString());
  d.Call("AbrirEmpresa", {path, Text("")});
  d.set_year(d.Call("Año", {}).ToString());

  // The chart.
  const std::pair<const char*, const char*> accounts[] = {
      {"10000000", "Capital social"},         {"40000001", "Suministros Norte S.L."},
      {"40000002", "Papelera Ibérica S.A."},  {"43000001", "Ferretería Lucero S.L."},
      {"43000002", "Panadería Ortega"},       {"43000003", "Talleres Briones S.A."},
      {"43000004", "Librería Cántico"},       {"47200000", "H.P. IVA soportado"},
      {"47700000", "H.P. IVA repercutido"},   {"60000000", "Compras de mercaderías"},
      {"62100000", "Arrendamientos"},         {"64000000", "Sueldos y salarios"},
      {"70000000", "Ventas de mercaderías"},  {"57200000", "Bancos c/c"},
  };
  for (const auto& [code, title] : accounts) {
    // Rent and wages are spread over cost centres: analytic accounts.
    const bool analytic = std::string(code) == "62100000" || std::string(code) == "64000000";
    d.Call("CrearCuenta",
           {Text(code), Text(title), Variant::Missing(), Variant::Boolean(analytic)});
  }
  d.Call("CrearAnalitica", {Text("1001"), Text("Tienda")});
  d.Call("CrearAnalitica", {Text("1002"), Text("Oficina")});

  // Customer and supplier data.
  int n = 0;
  for (const Party* list : {kCustomers, kSuppliers}) {
    // Inside the loop the arrays have decayed to pointers, so the address tells which array's
    // length applies.
    const size_t count = list == kCustomers ? std::size(kCustomers) : std::size(kSuppliers);
    // n runs on across both lists, so the six parties get telephone texts ending in 00 to 05.
    for (size_t i = 0; i < count; ++i, ++n) {
      const Party& p = list[i];
      d.Call("CrearDatos",
             {Text(p.account), Text(p.name), Text(p.nif), Text(p.address), Text(p.cp),
              Text(p.town), Text(p.province), Text(""), Amount(0), Text("91 555 01 0" +
              std::to_string(n)), Text(""), Amount(list == kCustomers ? 6000 : 0), Text("1"),
              Text(list == kCustomers ? "Cliente de demostración" : "Proveedor de demostración")});
    }
  }

  // The year's entries.
  d.Post(1, 1, "Desembolso del capital social",
         {{"57200000", 1, 30000.0}, {"10000000", 2, 30000.0}});
  // Each month posts rent, sale, purchase and wages, and each but December a collection. With the
  // opening capital that makes 1 + 12 * 4 + 11 = 60 entries.
  for (int m = 1; m <= 12; ++m) {
    char number[16];
    d.set_reference("");
    d.Post(1, m, "Alquiler del local", {{"62100000", 1, 900.0}, {"57200000", 2, 900.0}},
           [&](const std::string&) {
             d.Call("AñadirAnalitica", {Text("62100000"), Text("1001"), Text("Alquiler del local"),
                                        Variant::Byte(1), Amount(900.0), Text("1")});
           });

    // Customers take turns: months 1, 5 and 9 go to the first, month 12 to the fourth. For month 2
    // the base is 1371.00, the VAT 287.91 and the total 1658.91.
    const Party& customer = kCustomers[(m - 1) % 4];
    const double base = 1200.0 + 85.5 * m;
    const double vat = Cents(base * 0.21);
    const double total = Cents(base + vat);
    std::snprintf(number, sizeof number, "F-%02d", m);
    const std::string invoice = number;
    d.set_reference(invoice);
    d.Post(5, m, "Factura " + invoice,
           {{customer.account, 1, total}, {"70000000", 2, base}, {"47700000", 2, vat}},
           [&](const std::string& date) {
             d.Call("AñadirIVA", {Text(customer.account), Text("47700000"), Text(invoice),
                                  Text(date), Text("1"), Text("1"), Amount(base), Amount(total)});
             // Replaces the day and keeps the rest, so "05/02/" and the year become "28/02/" and
             // the year. Day 28 exists in every month and is the day the collection is posted.
             d.Call("AñadirCartera", {Text("28" + date.substr(2)), Text(customer.account),
                                      Text("1"), Text("Vencimiento " + invoice), Amount(total)});
           });

    // Odd months buy from the first supplier, even months from the second. Month 1 costs 420.25,
    // its VAT rounds to 88.25 and the total is 508.50.
    const Party& supplier = kSuppliers[(m - 1) % 2];
    const double cost = 400.0 + 20.25 * m;
    const double input_vat = Cents(cost * 0.21);
    const double cost_total = Cents(cost + input_vat);
    std::snprintf(number, sizeof number, "C-%02d", m);
    const std::string bill = number;
    d.set_reference(bill);
    d.Post(12, m, "Compra " + bill,
           {{"60000000", 1, cost}, {"47200000", 1, input_vat}, {supplier.account, 2, cost_total}},
           [&](const std::string& date) {
             d.Call("AñadirIVA", {Text(supplier.account), Text("47200000"), Text(bill),
                                  Text(date), Text("1"), Text("2"), Amount(cost),
                                  Amount(cost_total)});
             d.Call("AñadirCartera", {Text("28" + date.substr(2)), Text(supplier.account),
                                      Text("2"), Text("Pago " + bill), Amount(cost_total)});
           });

    d.set_reference("");
    d.Post(25, m, "Nóminas", {{"64000000", 1, 1500.0}, {"57200000", 2, 1500.0}},
           [&](const std::string&) {
             // The two cost centres get 1000 and 500, which together match the 1500 debited to the
             // analytic account.
             d.Call("AñadirAnalitica", {Text("64000000"), Text("1001"), Text("Nóminas tienda"),
                                        Variant::Byte(1), Amount(1000.0), Text("1")});
             d.Call("AñadirAnalitica", {Text("64000000"), Text("1002"), Text("Nóminas oficina"),
                                        Variant::Byte(1), Amount(500.0), Text("1")});
           });
    if (m < 12) {
      d.set_reference(invoice);
      d.Post(28, m, "Cobro factura " + invoice,
             {{"57200000", 1, total}, {customer.account, 2, total}});
    }
  }

  // The budget.
  d.Call("CrearPresupuesto", {Text("70000000"), Text("Ventas previstas")});
  d.Call("CrearPresupuesto", {Text("62100000"), Text("Alquiler previsto")});
  for (int m = 1; m <= 12; ++m) {
    // Months are numbered 1 to 12. Against the flat 1500 the sales bases start lower and pass it
    // in month 4, at 1542.00, while rent meets its 900 exactly.
    d.Call("ModificarPresupuesto", {Text("70000000"), Variant::Long(m), Amount(1500.0)});
    d.Call("ModificarPresupuesto", {Text("62100000"), Variant::Long(m), Amount(900.0)});
  }
  d.Call("CerrarEmpresa", {});
}

}  // namespace

Result<DemoOutcome> CreateDemoCompany() {
  DemoOutcome out;
  const std::string data_dir = ReadSetting("DATOS_DIR");
  if (data_dir.empty()) return Status::Error(ENOENT, "no data directory in the settings");
  // A match in any casing ends the work before an Enlace is made, and the outcome keeps created
  // false and entries 0.
  if (std::optional<std::string> existing =
          FindFileNoCase(data_dir, std::string(kDemoCompanyName) + ".QVT")) {
    out.header_path = OsPath(data_dir + *existing);
    return out;
  }
  // Declared outside the try so the DemoError handler can still reach it to close the company.
  std::shared_ptr<Enlace> enlace;
  try {
    enlace = Enlace::Create();
    Demo demo(enlace);
    Run(demo, &out.header_path);
    out.created = true;
    out.entries = demo.entries();
  } catch (const DemoError& e) {
    if (enlace) enlace->CerrarEmpresa();
    return Status::Error(EIO, std::string("demo company: ") + e.what());
  } catch (const AutomationError& e) {
    // Call turns its own errors into DemoError, so one that arrives here was raised outside Call
    // and has no member name to report.
    return Status::Error(EIO, "demo company: " + Cp1252ToUtf8(e.description()));
  }
  enlace->Release();
  return out;
}

}  // namespace qv
