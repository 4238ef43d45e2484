"""Lists read by index, up to and past what the 16-bit Contador* members count, against a
server of its own."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import qvole57  # noqa: E402
from served import Server  # noqa: E402

OVERFLOW = 6
LINES = 32768  # one past what a 16-bit count holds
CUSTOMER = "430000000009"


class LongListTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.client = qvole57.Client(socket=cls.server.socket)
        cls.enlace = cls.client.Dispatch("QVOLE57.Enlace")
        cls.enlace.AbrirEmpresa(cls.enlace.CrearEmpresa("PYLONG", "2026"))

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop()

    def test_a_counter_past_its_range_says_which_and_each_reads_every_item(self):
        e = self.client.Dispatch("QVOLE57.Enlace")  # its entry is dropped with it
        b = e.batch()
        for i in range(LINES):
            b.AñadirApunte(CUSTOMER, "L%d" % i, 1, 1.0, "1")
        b.run()
        with self.assertRaises(qvole57.Error) as cm:
            e.ContadorApuntes
        self.assertEqual(cm.exception.number, OVERFLOW)
        self.assertIn("ContadorApuntes", cm.exception.description)
        self.assertIn(str(LINES), cm.exception.description)

        descriptions = [a.Descripción.rstrip() for a in qvole57.each(e.Apunte)]
        self.assertEqual(descriptions, ["L%d" % i for i in range(LINES)])
        e._release()

    def test_each_stops_at_the_first_nothing_whatever_the_chunk(self):
        e = self.enlace
        for i in range(1, 4):
            e.CrearCuenta("57000000000%d" % i, "Caja %d" % i)
        e.LeerPlan("57*")
        expected = [e.Plan(i).Cuenta for i in range(1, e.ContadorPlan + 1)]
        self.assertGreater(len(expected), 1)
        for chunk in (1, len(expected), len(expected) + 1, 500):
            with self.subTest(chunk=chunk):
                self.assertEqual([p.Cuenta for p in qvole57.each(e.Plan, chunk=chunk)],
                                 expected)
        self.assertEqual([p.Cuenta for p in qvole57.each(e.Plan, start=2)], expected[1:])
        e.LeerExtracto("439999999999")
        self.assertEqual(list(qvole57.each(e.Extracto)), [])
        with self.assertRaises(TypeError):
            list(qvole57.each(e))


if __name__ == "__main__":
    unittest.main()
