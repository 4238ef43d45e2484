"""The qvole57 module against a server of its own (tests/served.py)."""

import builtins
import gc
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import qvole57  # noqa: E402
from served import Server  # noqa: E402

NO_COMPANY = -2147171498  # 0x8004C356
OBJECT_DISCONNECTED = -2147417848
TYPE_MISMATCH = -2147352571
DATE = "15/01/26"


def post_invoice(enlace, customer="430000000001", reference=""):
    """Posts a three-line sales invoice dated DATE; returns its entry number."""
    enlace.Fecha = DATE
    enlace.Número = ""
    enlace.AñadirApunte(customer, "Factura 7", 1, 121.0, "1", Referencia=reference)
    enlace.AñadirApunte("700000000000", "Factura 7", 2, 100.0, "1")
    enlace.AñadirApunte("477000000021", "Factura 7", 2, 21.0, "1")
    enlace.GrabarAsiento()
    return enlace.Número


class SocketPathTest(unittest.TestCase):
    def test_the_rule_of_the_server(self):
        uid = os.getuid()
        cases = [
            ({"QVOLE57_SOCKET": "/x/s.sock", "XDG_RUNTIME_DIR": "/run/u"}, "/x/s.sock"),
            ({"QVOLE57_SOCKET": "", "XDG_RUNTIME_DIR": "/run/u"}, "/run/u/qvole57.sock"),
            ({"XDG_RUNTIME_DIR": "/run/u/"}, "/run/u/qvole57.sock"),
            ({"XDG_RUNTIME_DIR": ""}, "/tmp/qvole57-%d.sock" % uid),
            ({}, "/tmp/qvole57-%d.sock" % uid),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                self.assertEqual(qvole57.default_socket_path(env), expected)

    def test_no_server_is_a_connection_error_that_says_how_to_start_one(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        listener.close()  # nothing listens there any more
        cases = [
            ({"socket": "/nonexistent/qvole57.sock"},
             "Start it with: qvole57 serve --socket /nonexistent/qvole57.sock"),
            ({}, "Start it with: qvole57 serve"),
            ({"address": "127.0.0.1:%d" % port, "token": "t"},
             "Start it with: qvole57 serve --listen 127.0.0.1:%d --token-file FILE" % port),
        ]
        saved = os.environ.get("QVOLE57_SOCKET")
        os.environ["QVOLE57_SOCKET"] = "/nonexistent/default.sock"
        try:
            for kwargs, hint in cases:
                with self.subTest(kwargs=kwargs):
                    with self.assertRaises(qvole57.ConnectionError) as cm:
                        qvole57.Client(**kwargs)
                    self.assertIsInstance(cm.exception, qvole57.Error)
                    self.assertIsInstance(cm.exception, builtins.ConnectionError)
                    self.assertTrue(str(cm.exception).endswith(hint), str(cm.exception))
        finally:
            if saved is None:
                del os.environ["QVOLE57_SOCKET"]
            else:
                os.environ["QVOLE57_SOCKET"] = saved


class ServedTest(unittest.TestCase):
    """One server for the class: the open company belongs to the class's connection, so
    every test opens the class's company itself (or closes it) rather than relying on
    another test."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(tcp=True)
        cls.client = qvole57.Client(socket=cls.server.socket)
        enlace = cls.client.Dispatch("QVOLE57.Enlace")
        cls.company = enlace.CrearEmpresa("PYTEST", "2026")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop()

    def setUp(self):
        self.enlace = self.client.Dispatch("QVOLE57.Enlace")
        self.enlace.AbrirEmpresa(self.company)

    def test_invoice_posted_read_back_and_annulled(self):
        e = self.enlace
        customer = "430000000077"  # an account of this test alone
        number = post_invoice(e, customer)
        self.assertRegex(number, r"^\d{6}$")

        e.Fecha = DATE
        e.Número = number
        self.assertIsNone(e.LeerAsiento())
        self.assertEqual(e.ContadorApuntes, 3)
        lines = [e.Apunte(i) for i in range(1, 4)]
        self.assertEqual([(a.Cuenta, a.Tipo, a.Importe) for a in lines],
                         [(customer, 1, 121.0), ("700000000000", 2, -100.0),
                          ("477000000021", 2, -21.0)])  # credits read back signed, as stored
        self.assertEqual(lines[0]._class, "ApunteClass")

        # LeerExtracto's Cuenta is by reference: the call answers (value, Cuenta).
        self.assertEqual(e.LeerExtracto(customer), (None, customer))
        self.assertEqual(e.ContadorExtracto, 1)
        line = e.Extracto(1)
        self.assertEqual((line.Asiento, line.Debe, line.Saldo), (number, 121.0, 121.0))

        # Both parameters of AnularAsiento are by reference.
        self.assertEqual(e.AnularAsiento(DATE, number), (0, DATE, number))
        e.LeerExtracto(customer)
        self.assertEqual(e.ContadorExtracto, 0)

    def test_properties_by_name_without_regard_to_case(self):
        e = self.enlace
        e.fecha = "01/02/26"
        self.assertEqual(e.FECHA, "260201")  # the getter gives the stored form YYMMDD
        e.Usuario = 7
        self.assertEqual(e.usuario, "07")
        self.assertEqual(e.numeroempresa(), e.NumeroEmpresa())

    def test_indexed_property_reads_by_call_and_assigns_by_index(self):
        e = self.enlace
        e.Config["ReferenciaPrueba"] = "42"
        self.assertEqual(e.Config("ReferenciaPrueba"), "42")
        self.assertEqual(e.Config["ReferenciaPrueba"], "42")

    def test_named_arguments_and_missing(self):
        e = self.enlace
        reference = "PY-REF-1"
        post_invoice(e, reference=reference)
        found, ref = e.BuscarReferencia(reference)
        self.assertEqual((found, ref.strip()), (True, reference))
        # Named and by reference: the tuple follows the parameter order.
        self.assertEqual(e.AnularApuntePorReferencia(reference, IncluirIva=False),
                         (False, reference, False))
        self.assertEqual(e.BuscarReferencia(reference)[0], False)
        # Missing leaves an optional argument in the middle out.
        e.LeerExtracto("700000000000", qvole57.Missing, "31/12/26")
        self.assertGreaterEqual(e.ContadorExtracto, 0)

    def test_errors_carry_number_source_and_description(self):
        e = self.enlace
        e.CerrarEmpresa()
        with self.assertRaises(qvole57.Error) as cm:
            e.LeerAsiento()
        err = cm.exception
        self.assertEqual((err.number, err.source, err.code),
                         (NO_COMPANY, "Veltrano OLE Server", -32000))
        self.assertIn("Empresa No Abierta", err.description)
        self.assertIn("0x8004C356", str(err))

        with self.assertRaises(qvole57.Error) as cm:
            e.NoSuchMember
        self.assertEqual(cm.exception.number, qvole57.MEMBER_NOT_FOUND)
        self.assertFalse(hasattr(e, "NoSuchMember"))

        with self.assertRaises(qvole57.Error) as cm:
            e.ModificarPresupuesto("430", "not a month", 1.0)
        self.assertEqual(cm.exception.number, TYPE_MISMATCH)

        with self.assertRaises(TypeError):
            e.AñadirApunte(object())

    def test_objects_are_live_proxies(self):
        e = self.enlace
        e.Fecha = DATE
        line = e.AñadirApunte("430000000001", "Prueba", 1, 121.0, "1")
        self.assertEqual(line._class, "ApunteClass")
        self.assertEqual(line._snapshot()["Importe"], 121.0)
        self.assertEqual(line.Importe, 121.0)
        line.Importe = 5  # a write: later reads go to the server, not to the snapshot
        self.assertEqual(line.Importe, 5.0)
        self.assertEqual(e.Apunte(1).Importe, 5.0)
        self.assertEqual(e.Apunte(1), line)  # one object, one proxy identity

    def test_collections_iterate_live(self):
        e = self.enlace
        companies = e.Empresas
        self.assertIn(self.company, list(companies))
        before = len(companies)
        companies.Add("extra", "k")
        # The snapshot that came with the collection is older than the Add.
        self.assertEqual(len(companies), before + 1)
        self.assertEqual(list(companies)[-1], "extra")
        self.assertEqual(companies("k"), "extra")
        self.assertEqual(companies(1), list(companies)[0])
        self.assertTrue(any(k.startswith("NIVEL\t") for k in e.LeerConfig))

    def test_shared_properties_are_read_live(self):
        # With serve --shared, nothing is sent on this connection between the create and
        # the read, yet another connection changes the shared Moneda: the read must show it.
        server = Server(shared=True)
        try:
            with qvole57.Client(socket=server.socket) as mine, \
                    qvole57.Client(socket=server.socket) as other:
                fresh = mine.Dispatch()
                other.Dispatch().Moneda = "USD"
                self.assertEqual(fresh.Moneda, "USD")
        finally:
            server.stop()

    def test_each_connection_keeps_its_own_moneda(self):
        fresh = self.client.Dispatch()
        before = fresh.Moneda
        with qvole57.Client(socket=self.server.socket) as other:
            other.Dispatch().Moneda = "USD"
            self.assertEqual(other.Dispatch().Moneda, "USD")
            self.assertEqual(fresh.Moneda, before)

    def test_released_proxies_release_the_server_reference(self):
        e = self.enlace
        e.Fecha = DATE
        a = e.AñadirApunte("430000000001", "Prueba", 1, 1.0, "1")
        b = e.Apunte(1)  # the same object: one handle, one server reference
        object_id = a._id
        del a
        gc.collect()
        self.assertEqual(b.Importe, 1.0)
        del b
        gc.collect()
        e.ContadorApuntes  # the queued release goes out before this request
        conn = e._connection
        with self.assertRaises(qvole57.Error) as cm:
            conn.request("invoke", {"object": object_id, "member": "Importe"})
        self.assertEqual(cm.exception.number, OBJECT_DISCONNECTED)
        # Handed out again, the object is held again.
        self.assertEqual(e.Apunte(1).Importe, 1.0)

    def test_dispatch_with_a_progid_and_another_connection(self):
        enlace = qvole57.Dispatch("QVOLE57.Enlace", socket=self.server.socket)
        self.assertEqual(enlace._class, "Enlace")
        with self.assertRaises(qvole57.Error) as cm:
            self.enlace.Empresas = enlace.Empresas  # an object of another connection
        self.assertEqual(cm.exception.number, OBJECT_DISCONNECTED)
        with self.assertRaises(qvole57.Error) as cm:
            qvole57.Dispatch("QVOLE57.Nada", socket=self.server.socket)
        self.assertEqual(cm.exception.number, -2147221164)

    def test_tcp_needs_the_token(self):
        client = qvole57.Client(address=self.server.address, token_file=self.server.token_file)
        try:
            enlace = client.Dispatch()
            enlace.AbrirEmpresa(self.company)
            self.assertEqual(enlace.Empresa(), self.company)
        finally:
            client.close()
        with self.assertRaises(qvole57.Error):
            qvole57.Client(address=self.server.address, token="wrong")

    def test_batch_fetches_many_items_in_one_round_trip(self):
        e = self.enlace
        number = post_invoice(e)
        e.Fecha = DATE
        e.Número = number
        e.LeerAsiento()
        b = e.batch()
        b.ContadorApuntes
        for i in range(1, 4):
            b.Apunte(i)
        b.ModificarPresupuesto("430", "no month", 1.0)  # its error takes its place
        sent = e._connection.generation
        results = b.run(raise_errors=False)
        self.assertEqual(e._connection.generation, sent + 1)
        self.assertEqual(results[0], 3)
        self.assertEqual([a.Cuenta for a in results[1:4]],
                         ["430000000001", "700000000000", "477000000021"])
        self.assertIsInstance(results[4], qvole57.Error)
        self.assertEqual(results[4].number, TYPE_MISMATCH)
        # Reads of the fetched items come from the batch's snapshots: no request is sent.
        self.assertEqual(e._connection.generation, sent + 1)
        b = e.batch()
        b.ContadorApuntes
        b.ModificarPresupuesto("430", "no month", 1.0)
        with self.assertRaises(qvole57.Error) as cm:
            b.run()
        self.assertEqual(cm.exception.number, TYPE_MISMATCH)
        self.assertEqual(e.batch().run(), [])


if __name__ == "__main__":
    unittest.main()
