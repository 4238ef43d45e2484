#!/usr/bin/env python3
"""Posts a sales invoice through a running `qvole57 serve`, reads it back and annuls it.

Uses the qvole57 module (`pip install ./python`; from a checkout it is found without
installing). Start the server first (`build/qvole57 serve`), then:

    python3 examples/python/post_invoice.py [--socket PATH] [--company NAME]

It works in a company of its own, PYEJEMPLO (created on first use), never in the books of
the demo. Posting creates the accounts it names that do not exist yet (and their parent
accounts); after annulling the entry the example removes them again, so the chart ends as
it began.
"""

import argparse
import datetime
import os
import sys

try:
    import qvole57
except ImportError:
    # Not on Python's path: the module of this checkout (examples/python -> python/), or
    # that of an installation under a prefix Python does not search
    # (<prefix>/share/doc/qvole57/examples/python -> <prefix>/lib/python3/dist-packages).
    HERE = os.path.dirname(os.path.abspath(__file__))
    for where in (os.path.join(HERE, "..", "..", "python"),
                  os.path.join(HERE, *[".."] * 5, "lib", "python3", "dist-packages")):
        if os.path.isfile(os.path.join(where, "qvole57", "__init__.py")):
            sys.path.insert(0, where)
            break
    import qvole57

SIDES = {1: "D", 2: "H"}


def open_company(enlace, name):
    """Opens the company of that header name, creating it on first use."""
    for path in enlace.Empresas:
        if os.path.basename(path).upper() == name.upper() + ".QVT":
            break
    else:
        path = enlace.CrearEmpresa(name)
        print("created", path)
    enlace.AbrirEmpresa(path)
    print("opened company", enlace.NumeroEmpresa(), "at", enlace.Empresa())


def chart(enlace):
    """The codes of every account of the chart of accounts."""
    enlace.LeerPlan("*")
    return {account.Cuenta for account in qvole57.each(enlace.Plan)}


def post_invoice(enlace, date, invoice):
    """Posts a 121.00 invoice (100.00 sales + 21.00 VAT) and answers its entry number."""
    enlace.Fecha = date
    enlace.Número = ""  # reserves the next entry number
    text = "Factura " + invoice
    enlace.AñadirApunte("430000000001", text, 1, 121.0, "1")
    enlace.AñadirApunte("700000000000", text, 2, 100.0, "1")
    enlace.AñadirApunte("477000000021", text, 2, 21.0, "1")
    enlace.AñadirIVA("430000000001", "477000000021", invoice, date, "21.0", "", 100.0, 121.0)
    enlace.GrabarAsiento()
    return enlace.Número


def read_entry(enlace, date, number):
    """The lines of an entry as (account, description, side, amount)."""
    enlace.Fecha = date
    enlace.Número = number
    enlace.LeerAsiento()
    lines = []
    for i in range(1, enlace.ContadorApuntes + 1):
        line = enlace.Apunte(i)  # an ApunteClass proxy; its properties come with it
        lines.append((line.Cuenta, line.Descripción.rstrip(), SIDES.get(line.Tipo, "?"),
                      line.Importe))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", help="the server's socket (default: as the server's)")
    parser.add_argument("--company", default="PYEJEMPLO",
                        help="company header name to create or open (default: PYEJEMPLO)")
    options = parser.parse_args()

    enlace = qvole57.Dispatch("QVOLE57.Enlace", socket=options.socket)
    open_company(enlace, options.company)

    accounts_before = chart(enlace)
    date = datetime.date.today().strftime("%d/%m/%y")
    number = post_invoice(enlace, date, "2024/0001")
    print("posted entry", number, "of", date)

    lines = read_entry(enlace, date, number)
    for account, text, side, amount in lines:
        print(f"  {account:<12}  {text:<24}  {side}  {amount:>10.2f}")
    if len(lines) != 3 or abs(sum(amount for *_, amount in lines)) > 0.005:
        sys.exit("the entry read back is not the one posted")

    # The ledger of the customer and the chart totals of its parent account.
    enlace.LeerExtracto("430000000001", date, date)
    last = enlace.Extracto(enlace.ContadorExtracto)
    print("customer ledger: entry", last.Asiento, "debit", last.Debe, "balance", last.Saldo)
    enlace.LeerPlan("430")
    account = enlace.Plan(1)
    month = int(date[3:5])
    print("chart", account.Cuenta.rstrip(), "debit of month", month, "=",
          enlace.PlanDebe(1, month))

    # Both parameters of AnularAsiento are by reference: they come back after the result.
    result, _, _ = enlace.AnularAsiento(date, number)
    print("annulled entry", number, "->", result)
    if read_entry(enlace, date, number):
        sys.exit("the annulled entry still has lines")

    # Annulling leaves the accounts that posting created: remove them.
    created = sorted(chart(enlace) - accounts_before)
    for code in created:
        removed, _ = enlace.AnularCuenta(code)
        if not removed:
            sys.exit("account %s could not be removed" % code.rstrip())
    print("removed the accounts posting created:", ", ".join(c.rstrip() for c in created))
    if chart(enlace) != accounts_before:
        sys.exit("the chart of accounts is not as it was before the example")


if __name__ == "__main__":
    try:
        main()
    except qvole57.Error as e:
        sys.exit(str(e))
