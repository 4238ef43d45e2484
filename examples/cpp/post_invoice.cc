// Posts a sales invoice through a running `qvole57 serve` with the C++ client library,
// reads the entry back, the customer's ledger and the chart totals, and annuls the entry.
// Ends with status 1 when the server answers an error or the books do not show what was
// posted.
//
// It works in a company of its own, CPPEJEMPLO (created on first use), never in the books
// of the demo. Posting creates the accounts it names that do not exist yet (and their
// parent accounts); after annulling the entry the example removes them again, so the
// chart ends as it began.
//
//   g++ -std=c++17 -I include examples/cpp/post_invoice.cc -o post_invoice
//   ./post_invoice [SOCKET]
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "qvole57/client.hpp"

namespace {

std::string Today() {
  char text[16];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%d/%m/%y", &local);
  return text;
}

struct Line {
  std::string account;
  std::string text;
  int64_t side;
  double amount;
};

// The lines of the entry of that date and number.
std::vector<Line> ReadEntry(qvole57::Dispatch& enlace, const std::string& date,
                            const std::string& number) {
  enlace.let("Fecha", date);
  enlace.let("Número", number);
  enlace.call("LeerAsiento");
  std::vector<Line> lines;
  const int64_t count = enlace.get("ContadorApuntes").as_long();
  for (int64_t i = 1; i <= count; ++i) {
    qvole57::Dispatch line = enlace.call("Apunte", i).dispatch();
    std::string text = line.get("Descripción").as_string();
    text.erase(text.find_last_not_of(' ') + 1);
    lines.push_back({line.get("Cuenta").as_string(), text, line.get("Tipo").as_long(),
                     line.get("Importe").as_double()});
  }
  return lines;
}

// The codes of every account of the chart of accounts.
std::set<std::string> ChartCodes(qvole57::Dispatch& enlace) {
  enlace.call("LeerPlan", "*");
  std::set<std::string> codes;
  const int64_t count = enlace.get("ContadorPlan").as_long();
  for (int64_t i = 1; i <= count; ++i) {
    codes.insert(enlace.call("Plan", i).dispatch().get("Cuenta").as_string());
  }
  return codes;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string company = "CPPEJEMPLO";
  try {
    qvole57::Client client(argc > 1 ? argv[1] : qvole57::Client::default_socket_path());
    qvole57::Dispatch enlace = client.create("QVOLE57.Enlace");

    // Open the company, creating it on first use.
    std::string path;
    qvole57::Value companies = enlace.call("Empresas");
    for (size_t i = 1; i <= companies.count(); ++i) {
      const std::string item = companies.item(i).as_string();
      if (BaseName(item) == company + ".QVT") path = item;
    }
    if (path.empty()) {
      path = enlace.call("CrearEmpresa", company).as_string();
      std::cout << "created " << path << "\n";
    }
    enlace.call("AbrirEmpresa", path, "");
    std::cout << "opened company " << enlace.call("NumeroEmpresa").as_string() << "\n";

    const std::set<std::string> accounts_before = ChartCodes(enlace);

    // A new entry dated today: an empty number reserves the next one.
    const std::string today = Today();
    const std::string invoice = "2024/0001";
    enlace.let("Fecha", today);
    enlace.let("Número", "");
    enlace.call("AñadirApunte", "430000000001", "Factura " + invoice, 1, 121.0, "1");
    enlace.call("AñadirApunte", "700000000000", "Factura " + invoice, 2, 100.0, "1");
    enlace.call("AñadirApunte", "477000000021", "Factura " + invoice, 2, 21.0, "1");
    enlace.call("AñadirIVA", "430000000001", "477000000021", invoice, today, "21.0", "", 100.0,
                121.0);
    enlace.call("GrabarAsiento");
    const std::string number = enlace.get("Número").as_string();
    std::cout << "posted entry " << number << "\n";

    // Read it back: the lines are live objects of the server.
    const std::vector<Line> lines = ReadEntry(enlace, today, number);
    double sum = 0;
    for (const Line& line : lines) {
      std::printf("  %-12s  %-24s  %lld  %10.2f\n", line.account.c_str(), line.text.c_str(),
                  static_cast<long long>(line.side), line.amount);
      sum += line.amount;  // credits read back negative: a balanced entry sums to 0
    }
    if (lines.size() != 3 || std::fabs(sum) > 0.005) {
      std::cerr << "the entry read back is not the one posted\n";
      return 1;
    }

    // The customer's ledger and the chart totals of its parent account.
    enlace.call("LeerExtracto", "430000000001", today, today);
    qvole57::Dispatch last =
        enlace.call("Extracto", enlace.get("ContadorExtracto").as_long()).dispatch();
    std::cout << "customer ledger: entry " << last.get("Asiento").as_string() << " balance "
              << last.get("Saldo").as_double() << "\n";
    enlace.call("LeerPlan", "430");
    const int month = std::stoi(today.substr(3, 2));
    std::cout << "chart 430 debit of month " << month << " = "
              << enlace.call("PlanDebe", 1, month).as_double() << "\n";

    // Annul it. Both parameters are by reference: ref() receives their values after the call.
    qvole57::Value date = today;
    qvole57::Value entry = number;
    enlace.call("AnularAsiento", qvole57::ref(date), qvole57::ref(entry));
    std::cout << "annulled entry " << entry.as_string() << "\n";
    if (!ReadEntry(enlace, today, number).empty()) {
      std::cerr << "the annulled entry still has lines\n";
      return 1;
    }

    // Annulling leaves the accounts that posting created: remove them.
    std::cout << "removed the accounts posting created:";
    for (const std::string& code : ChartCodes(enlace)) {
      if (accounts_before.count(code) != 0) continue;
      qvole57::Value account = code;
      if (!enlace.call("AnularCuenta", qvole57::ref(account)).as_bool()) {
        std::cerr << "\naccount " << code << " could not be removed\n";
        return 1;
      }
      std::cout << " " << code.substr(0, code.find_last_not_of(' ') + 1);
    }
    std::cout << "\n";
    if (ChartCodes(enlace) != accounts_before) {
      std::cerr << "the chart of accounts is not as it was before the example\n";
      return 1;
    }
  } catch (const qvole57::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const qvole57::ConnectionError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
