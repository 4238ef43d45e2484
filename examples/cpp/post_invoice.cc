// Posts a sales invoice through a running `qvole57 serve` with the C++ client library and
// reads the entry back.
//
//   g++ -std=c++17 -I include examples/cpp/post_invoice.cc -o post_invoice
//   ./post_invoice [SOCKET]
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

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

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string company = "DEMO";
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
    enlace.let("Fecha", today);
    enlace.let("Número", number);
    enlace.call("LeerAsiento");
    const int64_t lines = enlace.get("ContadorApuntes").as_long();
    for (int64_t i = 1; i <= lines; ++i) {
      qvole57::Dispatch line = enlace.call("Apunte", i).dispatch();
      std::printf("  %-12s  %-24s  %lld  %10.2f\n", line.get("Cuenta").as_string().c_str(),
                  line.get("Descripción").as_string().c_str(),
                  static_cast<long long>(line.get("Tipo").as_long()),
                  line.get("Importe").as_double());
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
