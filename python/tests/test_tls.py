"""The qvole57 module over TLS against a server of its own with a fresh self-signed
certificate (tests/served.py): the server verified by a CA file or a pin before the token
goes out, and refused when it is not the one expected."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import qvole57  # noqa: E402
from served import Server, make_certificate  # noqa: E402


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(tcp=True, tls=True)
        with qvole57.Client(socket=cls.server.socket) as local:
            cls.company = local.Dispatch().CrearEmpresa("PYTLS", "2026")
        cls.other_cert, _ = make_certificate(cls.server.root, "other")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, **tls):
        return qvole57.Client(address=self.server.address, token_file=self.server.token_file,
                              **tls)

    def test_a_verified_session_opens_a_company_and_calls_it(self):
        pin = self.server.fingerprint
        for tls in ({"tls_ca": self.server.cert}, {"tls_pin": pin},
                    {"tls_pin": pin.replace(":", "").lower()},
                    {"tls_ca": self.server.cert, "tls_pin": pin,
                     "server_name": "localhost"}):
            with self.subTest(tls=tls), self.connect(**tls) as client:
                enlace = client.Dispatch()
                enlace.AbrirEmpresa(self.company)
                self.assertEqual(enlace.Empresa(), self.company)
                self.assertNotEqual(client.info()["session_pid"], client.info()["pid"])

    def test_a_server_that_is_not_the_expected_one_is_refused(self):
        wrong_pin = "00" + self.server.fingerprint[2:]
        cases = [
            ({"tls_ca": self.other_cert}, "not trusted"),
            ({"tls_pin": wrong_pin}, "not the pinned one"),
            # The certificate chains to the CA but does not name the host asked for.
            ({"tls_ca": self.server.cert, "server_name": "books.example"}, "not trusted"),
            # Both checks hold: a right CA does not excuse a wrong pin.
            ({"tls_ca": self.server.cert, "tls_pin": wrong_pin}, "not the pinned one"),
        ]
        for tls, why in cases:
            with self.subTest(tls=tls):
                with self.assertRaises(qvole57.ConnectionError) as cm:
                    self.connect(**tls)
                self.assertIn(why, str(cm.exception))
        with self.assertRaises(ValueError):
            self.connect(tls_pin="C0:B0")
        # Without TLS the server answers one plain error saying what it wants.
        with self.assertRaises(qvole57.Error) as cm:
            self.connect()
        self.assertIn("speaks TLS", str(cm.exception))
        self.assertNotIn(self.server.token, self.server.log())


if __name__ == "__main__":
    unittest.main()
