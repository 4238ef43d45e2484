#!/usr/bin/env python3
"""Posts a sales invoice through a running `qvole57 serve` and reads the entry back.

Uses only the standard library: the wire protocol is one JSON-RPC 2.0 request per line
over a Unix socket. Run the server first (`qvole57 serve`), then:  python3 examples/python/post_invoice.py [--socket PATH]
"""

import argparse
import datetime
import json
import os
import socket
import sys


class AutomationError(Exception):
    """An error answered by the server: automation number, source and description."""

    def __init__(self, code, number, source, description):
        super().__init__(f"error {number} (0x{number & 0xFFFFFFFF:08X}) from {source}: {description}")
        self.code = code
        self.number = number
        self.source = source
        self.description = description


def default_socket_path():
    if os.environ.get("QVOLE57_SOCKET"):
        return os.environ["QVOLE57_SOCKET"]
    if os.environ.get("XDG_RUNTIME_DIR"):
        return os.path.join(os.environ["XDG_RUNTIME_DIR"], "qvole57.sock")
    return f"/tmp/qvole57-{os.getuid()}.sock"


class Connection:
    """One connection to the server; every request waits for its answer."""

    def __init__(self, path):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(path)
        self._file = self._sock.makefile("rwb")
        self._next_id = 0

    def request(self, method, params):
        self._next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self._next_id, "method": method,
                           "params": params}, ensure_ascii=False)
        self._file.write(line.encode("utf-8") + b"\n")
        self._file.flush()
        answer = self._file.readline()
        if not answer:
            raise ConnectionError("the server closed the connection")
        response = json.loads(answer)
        if "error" in response:
            error = response["error"]
            data = error.get("data") or {}
            raise AutomationError(error.get("code"), data.get("number", 0), data.get("source", ""),
                                  data.get("description", error.get("message", "")))
        return response.get("result")

    def create(self, progid="QVOLE57.Enlace"):
        return Dispatch(self, self.request("create", {"progid": progid}))

    def close(self):
        self._file.close()
        self._sock.close()


class Dispatch:
    """A live object of the server, called by member name."""

    def __init__(self, connection, snapshot):
        self._connection = connection
        self.id = snapshot["$object"]
        self.class_name = snapshot.get("class")
        self.snapshot = snapshot

    def invoke(self, member, *args, kind=None, **named):
        params = {"object": self.id, "member": member, "args": list(args)}
        if kind:
            params["kind"] = kind
        if named:
            params["named"] = named
        return self._connection.request("invoke", params)

    def call(self, member, *args, **named):
        return self.invoke(member, *args, **named)["value"]

    def let(self, member, value):
        self.invoke(member, value, kind="let")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", default=default_socket_path())
    parser.add_argument("--company", default="DEMO", help="company header name to create or open")
    options = parser.parse_args()

    connection = Connection(options.socket)
    enlace = connection.create()

    # Open the company, creating it on first use.
    companies = enlace.call("Empresas")["items"]
    path = next((c for c in companies if os.path.basename(c).upper() == options.company.upper() + ".QVT"),
                None)
    if path is None:
        path = enlace.call("CrearEmpresa", options.company)
        print("created", path)
    enlace.call("AbrirEmpresa", path, "")
    print("opened company", enlace.call("NumeroEmpresa"), "at", enlace.call("Empresa"))

    # A new entry dated today: an empty number reserves the next one.
    today = datetime.date.today().strftime("%d/%m/%y")
    enlace.let("Fecha", today)
    enlace.let("Número", "")
    invoice = "2024/0001"
    enlace.call("AñadirApunte", "430000000001", "Factura " + invoice, 1, 121.0, "1")
    enlace.call("AñadirApunte", "700000000000", "Factura " + invoice, 2, 100.0, "1")
    enlace.call("AñadirApunte", "477000000021", "Factura " + invoice, 2, 21.0, "1")
    enlace.call("AñadirIVA", "430000000001", "477000000021", invoice, today, "21.0", "", 100.0, 121.0)
    enlace.call("GrabarAsiento")
    number = enlace.call("Número")
    print("posted entry", number, "of", enlace.call("Fecha"))

    # Read it back.
    enlace.let("Fecha", today)
    enlace.let("Número", number)
    enlace.call("LeerAsiento")
    for i in range(1, enlace.call("ContadorApuntes") + 1):
        line = enlace.call("Apunte", i)["props"]
        side = {1: "D", 2: "H", 3: "-D", 4: "-H"}.get(line["Tipo"], "?")
        print(f"  {line['Cuenta']:<12}  {line['Descripción']:<24}  {side:>2}  {line['Importe']:>10.2f}")
    connection.close()


if __name__ == "__main__":
    try:
        main()
    except AutomationError as e:
        print(e, file=sys.stderr)
        sys.exit(1)
    except OSError as e:
        print("cannot reach the server:", e, file=sys.stderr)
        sys.exit(1)
