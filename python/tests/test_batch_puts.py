"""Property assignments inside a qvole57 batch, against a server of its own."""

import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import qvole57  # noqa: E402
from served import Server  # noqa: E402

CUSTOMER = "430000000005"
ENTRIES = 200


class BatchAssignmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.client = qvole57.Client(socket=cls.server.socket)
        enlace = cls.client.Dispatch("QVOLE57.Enlace")
        cls.company = enlace.CrearEmpresa("PYBATCH", "2026")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop()

    def setUp(self):
        self.enlace = self.client.Dispatch("QVOLE57.Enlace")
        self.enlace.AbrirEmpresa(self.company)

    def test_entries_posted_in_one_batch_keep_their_own_date_and_number(self):
        e = self.enlace
        first = datetime.date(2026, 1, 1)
        expected = []
        b = e.batch()
        for i in range(ENTRIES):
            day = first + datetime.timedelta(days=i)
            number = "%06d" % (500 + i)
            amount = float(100 + i)
            b.Fecha = day.strftime("%d/%m/%y")
            b.Número = number
            b.AñadirApunte(CUSTOMER, "Factura %d" % i, 1, amount, "1")
            b.AñadirApunte("700000000000", "Factura %d" % i, 2, amount, "1")
            b.GrabarAsiento()
            expected.append((number, day.strftime("%d/%m/%y"), amount))
        results = b.run()
        self.assertEqual(len(results), ENTRIES * 5)
        self.assertEqual(results[:2], [None, None])  # the assignments' places

        self.assertEqual(e.LeerExtracto(CUSTOMER), (None, CUSTOMER))
        self.assertEqual(e.ContadorExtracto, ENTRIES)
        b = e.batch()
        for i in range(1, ENTRIES + 1):
            b.Extracto(i)
        got = sorted((x.Asiento, x.Fecha, x.Debe) for x in b.run())
        self.assertEqual(got, expected)

    def test_assignments_run_in_order_with_the_calls(self):
        e = self.enlace
        b = e.batch()
        b.Número = "000111"
        b.Número                    # recorded read: sees the assignment before it
        b.Número = "000222"
        b.Config["OBSERVACIONES"] = "uno"
        b.Config("OBSERVACIONES")
        b.Config["OBSERVACIONES"] = "dos"
        self.assertEqual(b.run(), [None, "000111", None, None, "uno", None])
        self.assertEqual(e.Número, "000222")
        self.assertEqual(e.Config("OBSERVACIONES"), "dos")

    def test_assignment_through_on_reaches_the_named_object(self):
        e = self.enlace
        other = self.client.Dispatch("QVOLE57.Enlace")
        b = self.client.batch()
        b.on(other).Número = "000333"
        b.on(e).Número = "000444"
        self.assertEqual(b.run(), [None, None])
        self.assertEqual((other.Número, e.Número), ("000333", "000444"))

    def test_assignments_that_cannot_be_recorded_or_run_are_errors(self):
        with self.assertRaisesRegex(AttributeError, r"on\(obj\)\.Fecha"):
            self.client.batch().Fecha = "15/01/26"
        b = self.enlace.batch()
        b.NoSuchProperty = 1
        with self.assertRaises(qvole57.Error):
            b.run()


if __name__ == "__main__":
    unittest.main()
