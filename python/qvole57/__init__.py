"""qvole57: late-bound client of a QVOLE57 automation server, standard library only.

    import qvole57

    enlace = qvole57.Dispatch("QVOLE57.Enlace")   # the server of this user
    enlace.AbrirEmpresa("EMP")
    enlace.Fecha = "01/02/26"                       # a property assignment
    enlace.LeerExtracto("430000000001")
    for line in qvole57.each(enlace.Extracto):     # ExtractoClass proxies
        print(line.Fecha, line.Asiento, line.Importe)

Members are reached by name, without regard to case, as late binding does; the server's
type library (fetched once per connection) tells which names are properties and which are
methods:

- a property or public variable is read and assigned as an attribute (`enlace.Fecha`,
  `enlace.Fecha = "01/02/26"`); a property with parameters is called to read it
  (`enlace.Config("Moneda")`) and indexed to assign it (`enlace.Config["Moneda"] = "1"`);
- a method (function or sub) is an attribute that is called, with its arguments by
  position and/or by name (`enlace.AnularApuntePorReferencia("R1", IncluirIva=False)`);
  `Missing` leaves an optional argument in the middle out.
- By-reference results: when a call passes by-reference arguments (the type library marks
  them), it returns a tuple: the member's value first, then the value after the call of
  each by-reference argument passed, in parameter order (`found, ref =
  enlace.BuscarReferencia("R1")`; `_, fecha, numero = enlace.AnularAsiento(f, n)`). A
  call that passes none returns the value alone. `invoke` gives the general form.
- Lists read by index (Extracto, Plan, Datos, Apunte, ...): `qvole57.each(enlace.Extracto)`
  yields their items in batches up to the first Nothing. The Contador* members are 16-bit
  counts and fail with an overflow error past 32,767 items; `each` does not use them.
- Objects come back as proxies (`Dispatch`); a `Collection` is iterable and has `len`,
  `coll(key)` reads an item. Proxies of one object share one server reference, which is
  released when the last proxy goes.
- Values: None is Empty, `Null`, `Nothing` (no object) and `Missing` are the automation
  markers; bool, int, float and str travel as themselves.
- Every error of the server is `qvole57.Error` (number, source, description); a refused
  or broken connection is `qvole57.ConnectionError`, a subclass of both `qvole57.Error`
  and the built-in ConnectionError.

Sessions: each connection is a session of its own on the server: the company its objects
open, Moneda and CambioMoneda and the object IDs belong to that connection, and the server
closes the company when the connection ends. Objects that must share an open company are
created through one `Client`, or with `Dispatch(...)`, whose objects share this process's
default connection for their address while any of them lives (when the last goes, so does
the connection and the company it opened). A server started with `serve --shared` shares one company among all connections.
Beyond the server's session limit, connecting fails with `qvole57.Error` ("Too many
sessions").

Reads of data-holder objects and collections are served from the snapshot a result
brings with them while nothing else has been sent on the connection since: the server runs
one request at a time per connection and no other connection can reach this connection's
objects, so the snapshot is then the live state. Otherwise, and for every property of an
Enlace (some of which, such as Moneda, belong to the session and are shared, with
`serve --shared`, by other connections), reads go to the server.

TLS: a server started with `serve --listen HOST:PORT --tls-cert FILE --tls-key FILE` is
reached with `Client(address=..., token_file=..., tls_ca="ca.pem")` (the server's
certificate must chain to a CA of that file and name the host connected to, or
`server_name`) or `tls_pin="C0:B0:...:5B"` (the SHA-256 fingerprint of the server's
certificate, as `serve` logs it), or both. The server is verified before the token is sent;
one that fails is refused with `qvole57.ConnectionError`. TLS 1.2 at least. There is no way
to connect with TLS without verifying the server.

Thread-safety: a connection serialises its requests under a lock, so proxies may be used
from several threads, one request at a time.
"""

import builtins
import hashlib
import hmac
import json
import os
import socket as _socket
import ssl as _ssl
import struct
import threading
import weakref
from collections import namedtuple

__all__ = [
    "Batch", "Client", "ConnectionError", "Dispatch", "Error", "Missing", "Nothing", "Null",
    "Result", "connect", "default_socket_path", "each",
]

__version__ = "1.0"

# Automation numbers the library refers to.
MEMBER_NOT_FOUND = -2147352573
CLIENT_SOURCE = "qvole57 client"


class Error(Exception):
    """An error of the server (or of the connection): automation number, source, description.

    code is the JSON-RPC error code (-32000 for a member's own error, 0 for errors of the
    library itself).
    """

    def __init__(self, number, source, description, code=0):
        super().__init__(number, source, description, code)
        self.number = number
        self.source = source
        self.description = description
        self.code = code

    def __str__(self):
        return "error %d (0x%08X) from %s: %s" % (self.number, self.number & 0xFFFFFFFF,
                                                   self.source or "?", self.description)


class ConnectionError(Error, builtins.ConnectionError):
    """The server cannot be reached, refused the connection, or broke it."""

    def __init__(self, description):
        Error.__init__(self, 0, CLIENT_SOURCE, description)

    __str__ = Error.__str__


class _MemberNotFound(Error, AttributeError):
    """An unknown member: a qvole57.Error that hasattr() and getattr(obj, name, default) treat
    as a missing attribute."""

    __str__ = Error.__str__


class _Marker:
    __slots__ = ("_name", "_wire", "_truth")

    def __init__(self, name, wire, truth):
        self._name = name
        self._wire = wire
        self._truth = truth

    def __repr__(self):
        return "qvole57." + self._name

    def __bool__(self):
        return self._truth

    def __reduce__(self):
        return self._name


Null = _Marker("Null", {"$null": True}, False)
Missing = _Marker("Missing", {"$missing": True}, False)
Nothing = _Marker("Nothing", {"$object": None}, False)

# The value of a member and the by-reference values of the call, keyed by parameter name.
Result = namedtuple("Result", "value byref")


def default_socket_path(environ=None):
    """Where the server listens by default: $QVOLE57_SOCKET, else
    $XDG_RUNTIME_DIR/qvole57.sock, else /tmp/qvole57-UID.sock (empty variables count as
    unset), the rule of `qvole57 serve` and `qvole57 shell`."""
    env = os.environ if environ is None else environ
    path = env.get("QVOLE57_SOCKET")
    if path:
        return path
    runtime = env.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "qvole57.sock")
    return "/tmp/qvole57-%d.sock" % os.getuid()


def _fold(name):
    return name.lower()


def _read_token(token_file):
    with open(token_file, encoding="utf-8") as f:
        return f.readline().strip()


def _split_address(address):
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise ValueError("a TCP address is HOST:PORT, not %r" % (address,))
    return host.strip("[]"), int(port)


class _Handle:
    """The connection's one reference to a server object, shared by every proxy of it.
    When the last proxy goes, the release is queued and sent just before the next request."""

    __slots__ = ("connection", "id", "class_name", "snapshot", "generation", "__weakref__")

    def __init__(self, connection, object_id, class_name):
        self.connection = connection
        self.id = object_id
        self.class_name = class_name
        self.snapshot = None
        self.generation = -1

    def __del__(self):
        try:
            conn = self.connection
            if conn is not None and not conn.closed:
                conn._pending_releases.append(self.id)  # list.append: safe from any thread
        except Exception:  # interpreter shutdown: the connection goes anyway
            pass


class _Connection:
    def __init__(self, sock, description):
        self._sock = sock
        self._file = sock.makefile("rb")
        self.description = description
        self._lock = threading.RLock()
        self._next_id = 0
        self._handles = weakref.WeakValueDictionary()
        self._pending_releases = []
        self._typelib = None
        self._classes = None
        self.generation = 0  # requests sent so far; snapshots of this generation are live
        self.batches_supported = None  # unknown until the first batch
        self.closed = False

    # --- framing -------------------------------------------------------------------------

    def _send_lines(self, lines):
        try:
            self._sock.sendall(b"".join(line.encode("utf-8") + b"\n" for line in lines))
        except OSError as e:
            self.close()
            raise ConnectionError("cannot write to the server %s: %s" % (self.description, e))

    def _read_answer(self):
        try:
            line = self._file.readline()
        except OSError as e:
            self.close()
            raise ConnectionError("cannot read from the server %s: %s" % (self.description, e))
        if not line:
            self.close()
            raise ConnectionError("the server %s closed the connection" % self.description)
        try:
            return json.loads(line)
        except ValueError:
            self.close()
            raise ConnectionError("unreadable answer from the server %s" % self.description)

    def _new_request(self, method, params):
        self._next_id += 1
        return {"jsonrpc": "2.0", "id": self._next_id, "method": method, "params": params}

    def _release_lines(self):
        releases = []
        while self._pending_releases:  # pop: a handle dying meanwhile appends safely
            releases.append(self._pending_releases.pop(0))
        return [json.dumps(self._new_request("release", {"object": r})) for r in releases]

    def _dump(self, request):
        try:
            return json.dumps(request, ensure_ascii=False, allow_nan=False)
        except ValueError as e:
            raise Error(13, CLIENT_SOURCE, "Type mismatch (%s)" % e)

    @staticmethod
    def _error_of(response):
        error = response.get("error")
        if not isinstance(error, dict):
            return None
        data = error.get("data") if isinstance(error.get("data"), dict) else {}
        description = data.get("description", error.get("message", ""))
        number = data.get("number", 0)
        cls = _MemberNotFound if number == MEMBER_NOT_FOUND else Error
        return cls(number, data.get("source", ""), description, error.get("code", 0))

    def request(self, method, params, convert=None):
        """Sends one request (after any queued releases) and returns its raw result, or
        convert(result) computed before any other request can go out."""
        with self._lock:
            if self.closed:
                raise ConnectionError("the connection to %s is closed" % self.description)
            releases = self._release_lines()
            request = self._new_request(method, params)
            line = self._dump(request)
            self.generation += 1
            self._send_lines(releases + [line])
            for _ in releases:
                self._read_answer()  # their answers do not matter
            response = self._read_answer()
            if not isinstance(response, dict):
                self.close()
                raise ConnectionError("unreadable answer from the server %s" % self.description)
            error = self._error_of(response)
            if error is not None:
                raise error
            if response.get("id") != request["id"]:
                self.close()
                raise ConnectionError("the answer does not match the request")
            result = response.get("result")
            return convert(result) if convert else result

    def request_batch(self, calls, convert):
        """Sends [(method, params), ...] as one batch line and returns, in order,
        convert(i, result) or an Error for each. Raises Error when the server refuses the
        batch itself."""
        with self._lock:
            if self.closed:
                raise ConnectionError("the connection to %s is closed" % self.description)
            releases = self._release_lines()
            requests = [self._new_request(m, p) for m, p in calls]
            line = self._dump(requests)
            self.generation += 1
            self._send_lines(releases + [line])
            for _ in releases:
                self._read_answer()
            response = self._read_answer()
            if isinstance(response, dict):
                # A server without batches answers the array as one invalid request.
                self.batches_supported = False
                error = self._error_of(response)
                raise error if error is not None else ConnectionError(
                    "the answer does not match the batch")
            if not isinstance(response, list):
                self.close()
                raise ConnectionError("unreadable answer from the server %s" % self.description)
            self.batches_supported = True
            by_id = {r.get("id"): r for r in response if isinstance(r, dict)}
            out = []
            for request in requests:
                r = by_id.get(request["id"])
                if r is None:
                    self.close()
                    raise ConnectionError("the batch answer lacks request %d" % request["id"])
                error = self._error_of(r)
                out.append(error if error is not None else convert(len(out), r.get("result")))
            return out

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def close(self):
        with self._lock:
            if self.closed:
                return
            self.closed = True
            try:
                self._file.close()
                self._sock.close()
            except OSError:
                pass

    # --- values --------------------------------------------------------------------------

    def handle(self, object_id, class_name):
        h = self._handles.get(object_id)
        if h is None:
            h = _Handle(self, object_id, class_name)
            self._handles[object_id] = h
            # The server holds one reference per object and connection: a release queued
            # for an earlier handle of this ID would now drop the one this handle relies on.
            while object_id in self._pending_releases:
                self._pending_releases.remove(object_id)
        elif class_name and not h.class_name:
            h.class_name = class_name
        return h

    def from_wire(self, value):
        """A wire Variant as a Python value; objects become proxies carrying their snapshot."""
        if isinstance(value, dict):
            if "$object" in value:
                object_id = value["$object"]
                if object_id is None:
                    return Nothing
                h = self.handle(object_id, value.get("class"))
                if "props" in value or "items" in value:
                    if "items" in value:
                        snap = {"count": value.get("count"),
                                "items": [self.from_wire(v) for v in value["items"]]}
                    else:
                        snap = {"props": {k: self.from_wire(v)
                                          for k, v in value["props"].items()}}
                    h.snapshot = snap
                    h.generation = self.generation
                return Dispatch._wrap(h)
            if value.get("$null"):
                return Null
            if value.get("$missing"):
                return Missing
            raise Error(13, CLIENT_SOURCE, "Type mismatch (unknown value %r)" % (value,))
        if isinstance(value, list):
            return [self.from_wire(v) for v in value]
        return value

    def to_wire(self, value):
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, _Marker):
            return value._wire
        if isinstance(value, Dispatch):
            h = object.__getattribute__(value, "_handle")
            if h.connection is not self:
                raise Error(-2147417848, CLIENT_SOURCE,
                            "The object belongs to another connection (object disconnected)")
            return {"$object": h.id}
        raise TypeError("qvole57 cannot pass a %s to the server" % type(value).__name__)

    # --- type library --------------------------------------------------------------------

    def typelib(self):
        if self._typelib is None:
            lib = self.request("typelib", {})
            classes = {}
            for c in lib.get("classes", []):
                members = {}
                for m in c.get("members", []):
                    members.setdefault(_fold(m["name"]), []).append(m)
                classes[c["name"]] = members
            self._typelib, self._classes = lib, classes
        return self._typelib

    def members(self, class_name, name):
        """The type library's entries of that member (one per accessor), or []."""
        self.typelib()
        return self._classes.get(class_name, {}).get(_fold(name), [])

    # --- calls ---------------------------------------------------------------------------

    def invoke_params(self, handle, member, kind, args, named):
        params = {"object": handle.id, "member": member,
                  "args": [self.to_wire(a) for a in args]}
        if kind:
            params["kind"] = kind
        if named:
            params["named"] = {k: self.to_wire(v) for k, v in named.items()}
        return params

    def to_result(self, raw):
        raw = raw if isinstance(raw, dict) else {}
        return Result(self.from_wire(raw.get("value")),
                      {k: self.from_wire(v) for k, v in (raw.get("byref") or {}).items()})

    def shaped(self, handle, member, result):
        """The Python form of a call's result: the value, or (value, *by-ref values in
        parameter order) when by-reference arguments were passed."""
        if not result.byref:
            return result.value
        order = []
        for entry in self.members(handle.class_name, member):
            for p in entry.get("params", []):
                if p["name"] in result.byref and p["name"] not in order:
                    order.append(p["name"])
        order += [k for k in result.byref if k not in order]
        return (result.value,) + tuple(result.byref[k] for k in order)


def _connect_unix(path):
    sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        sock.connect(path)
        # Only a server of this user (or root) is trusted: a socket planted at a shared
        # path such as /tmp must not impersonate it.
        creds = sock.getsockopt(_socket.SOL_SOCKET, _socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        if uid not in (os.geteuid(), 0):
            raise ConnectionError("the server at %s runs under another user; refusing it" % path)
    except ConnectionError:
        sock.close()
        raise
    except OSError as e:
        sock.close()
        start = "qvole57 serve" if path == default_socket_path() else "qvole57 serve --socket " + path
        raise ConnectionError("cannot connect to %s: %s. Is the server running? Start it with: %s"
                              % (path, e.strerror or e, start))
    return sock


def _connect_tcp(host, port):
    try:
        sock = _socket.create_connection((host, port))
    except OSError as e:
        raise ConnectionError("cannot connect to %s:%d: %s. Is the server listening there? Start "
                              "it with: qvole57 serve --listen %s:%d --token-file FILE"
                              % (host, port, e.strerror or e, host, port))
    sock.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, 1)
    return sock


def _normal_pin(pin):
    digits = pin.replace(":", "").replace(" ", "").lower()
    if len(digits) != 64 or any(c not in "0123456789abcdef" for c in digits):
        raise ValueError("tls_pin is a SHA-256 fingerprint (64 hex digits), not %r" % (pin,))
    return digits


def _start_tls(sock, host, tls_ca, tls_pin, server_name):
    """Wraps the connected sock in TLS, the server verified by tls_ca and/or tls_pin; closes
    sock and raises ConnectionError when the server is not the one expected."""
    pin = _normal_pin(tls_pin) if tls_pin is not None else None
    name = server_name or host
    ctx = _ssl.SSLContext(_ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = _ssl.TLSVersion.TLSv1_2
    try:
        if tls_ca is not None:
            ctx.load_verify_locations(cafile=os.path.expanduser(tls_ca))
        else:  # only the pin decides, checked before anything is sent
            ctx.check_hostname = False
            ctx.verify_mode = _ssl.CERT_NONE
        tls = ctx.wrap_socket(sock, server_hostname=name)
    except _ssl.SSLCertVerificationError as e:
        sock.close()
        raise ConnectionError("the server %s is not trusted: %s" % (name, e.verify_message))
    except (OSError, _ssl.SSLError) as e:
        sock.close()
        raise ConnectionError("TLS with %s failed: %s" % (name, e))
    if pin is not None:
        seen = hashlib.sha256(tls.getpeercert(binary_form=True) or b"").hexdigest()
        if not hmac.compare_digest(seen, pin):
            tls.close()
            raise ConnectionError("the certificate of %s is not the pinned one (its SHA-256 is "
                                  "%s); refusing it" % (name, seen))
    return tls


class Client:
    """One connection to a server.

    Client()                                  the default socket (default_socket_path())
    Client(socket="/run/user/1000/x.sock")    another Unix socket
    Client(address="host:port", token_file="~/.config/qvole57/token")   TCP with its token
    Client(address=..., token_file=..., tls_ca="ca.pem")      TLS, verified against a CA
    Client(address=..., token_file=..., tls_pin="C0:B0:...")  TLS, the certificate pinned
    """

    def __init__(self, socket=None, *, address=None, token=None, token_file=None, tls_ca=None,
                 tls_pin=None, server_name=None):
        if address is None and (tls_ca or tls_pin or server_name):
            raise ValueError("TLS is for TCP: give address (and token or token_file) too")
        if address is not None:
            host, port = _split_address(address)
            if token is None:
                if token_file is None:
                    raise ValueError("a TCP connection needs token or token_file")
                token = _read_token(os.path.expanduser(token_file))
            if tls_pin is not None:
                _normal_pin(tls_pin)  # a malformed pin fails before connecting
            sock = _connect_tcp(host, port)
            if tls_ca is not None or tls_pin is not None:
                sock = _start_tls(sock, host, tls_ca, tls_pin, server_name)
            conn = _Connection(sock, "%s:%d" % (host, port))
            try:
                conn.request("hello", {"token": token})
            except Error:
                conn.close()
                raise
        else:
            path = socket or default_socket_path()
            conn = _Connection(_connect_unix(path), path)
        self._conn = conn

    def Dispatch(self, progid="QVOLE57.Enlace"):
        """Creates an object of a creatable class on this connection."""
        obj = self._conn.request("create", {"progid": progid}, self._conn.from_wire)
        if not isinstance(obj, Dispatch):
            raise ConnectionError("create answered no object")
        return obj

    def typelib(self):
        """The server's type library (the `typelib` method's result)."""
        return self._conn.typelib()

    def info(self):
        return self._conn.request("info", {})

    def batch(self):
        """A batch of calls on objects of this connection, sent in one round trip."""
        return Batch(self._conn)

    def close(self):
        """Closes the connection: the server releases every object it handed to it."""
        self._conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def each(member, start=1, chunk=500):
    """Yields the items of a list read by index, member(start), member(start + 1), ...,
    up to the first index that gives Nothing, reading `chunk` indexes per round trip:

        enlace.LeerExtracto("430*")
        for line in qvole57.each(enlace.Extracto):
            print(line.Fecha, line.Debe)

    member is a method of a proxy (enlace.Extracto, enlace.Plan, enlace.Datos,
    enlace.Apunte, ...). It needs no Contador* member, so it also reads lists longer than
    those 16-bit counters can count (32,767 items)."""
    if not isinstance(member, (_Method, _IndexedProperty)):
        raise TypeError("qvole57.each takes a member of a proxy, such as enlace.Extracto")
    if chunk < 1:
        raise ValueError("chunk must be at least 1")
    handle, name = member._handle, member._name
    kind = "method" if isinstance(member, _Method) else "get"
    conn = handle.connection
    target = Dispatch._wrap(handle)
    index = start
    while True:
        if conn.batches_supported is not False:
            b = Batch(conn)
            for i in range(index, index + chunk):
                b.invoke(target, name, i, kind=kind)
            try:
                items = b.run()
            except Error as e:
                if conn.batches_supported is not False or isinstance(e, ConnectionError):
                    raise
                continue  # the server takes no batches: read one index at a time
        else:
            items = [_invoke_shaped(handle, name, kind, (index,), None)]
        for item in items:
            if item is Nothing:
                return
            yield item
        index += len(items)


def connect(socket=None, *, address=None, token=None, token_file=None, tls_ca=None,
            tls_pin=None, server_name=None):
    """A new Client; the same arguments as Client."""
    return Client(socket, address=address, token=token, token_file=token_file, tls_ca=tls_ca,
                  tls_pin=tls_pin, server_name=server_name)


def _invoke_shaped(handle, name, kind, args, named):
    """Invokes name on handle's object as kind ("method" or "get"); the result shaped as
    the member's declaration says (the value, or the value and the by-ref results)."""
    conn = handle.connection
    return conn.request("invoke", conn.invoke_params(handle, name, kind, args, named),
                        lambda raw: conn.shaped(handle, name, conn.to_result(raw)))


class _Method:
    __slots__ = ("_handle", "_name")

    def __init__(self, handle, name):
        self._handle = handle
        self._name = name

    def __call__(self, *args, **named):
        return _invoke_shaped(self._handle, self._name, "method", args, named)

    def __repr__(self):
        return "<qvole57 method %s.%s>" % (self._handle.class_name, self._name)


class _IndexedProperty:
    """A property with parameters: called (or indexed) to read, indexed to assign."""

    __slots__ = ("_handle", "_name")

    def __init__(self, handle, name):
        self._handle = handle
        self._name = name

    def __call__(self, *args, **named):
        return _invoke_shaped(self._handle, self._name, "get", args, named)

    def _keys(self, key):
        return list(key) if isinstance(key, tuple) else [key]

    def __getitem__(self, key):
        return self(*self._keys(key))

    def __setitem__(self, key, value):
        conn = self._handle.connection
        kind = "set" if isinstance(value, Dispatch) else "let"
        conn.request("invoke", conn.invoke_params(self._handle, self._name, kind,
                                                  self._keys(key) + [value], None))

    def __repr__(self):
        return "<qvole57 property %s.%s>" % (self._handle.class_name, self._name)


class Dispatch:
    """A live object of the server, reached by member name.

    Dispatch(progid="QVOLE57.Enlace", socket=None, *, address=None, token=None,
             token_file=None, tls_ca=None, tls_pin=None, server_name=None) creates an object on the default connection for that address
    (one connection per address and process, shared by every object created this way while
    any of them lives). Results of members are proxies of this class too.

    Python-side helpers start with an underscore so that they never hide a member:
    _id, _class, _snapshot(), _invoke(), _release(); batch() opens a Batch on the object.
    """

    __slots__ = ("_handle",)
    _shared = weakref.WeakValueDictionary()
    _shared_lock = threading.Lock()

    def __new__(cls, progid="QVOLE57.Enlace", socket=None, *, address=None, token=None,
                token_file=None, tls_ca=None, tls_pin=None, server_name=None):
        # A connection is shared only with callers that verify the server the same way.
        key = (("tcp", address, tls_ca, tls_pin, server_name) if address is not None
               else ("unix", socket or default_socket_path()))
        with cls._shared_lock:
            conn = cls._shared.get(key)
            if conn is None or conn.closed:
                conn = Client(socket, address=address, token=token, token_file=token_file,
                              tls_ca=tls_ca, tls_pin=tls_pin, server_name=server_name)._conn
                cls._shared[key] = conn
        obj = conn.request("create", {"progid": progid}, conn.from_wire)
        if not isinstance(obj, Dispatch):
            raise ConnectionError("create answered no object")
        return obj

    def __init__(self, *args, **kwargs):
        pass  # everything happens in __new__ or _wrap

    @classmethod
    def _wrap(cls, handle):
        obj = object.__new__(Collection if handle.class_name == "Collection" else cls)
        object.__setattr__(obj, "_handle", handle)
        return obj

    # --- helpers -------------------------------------------------------------------------

    @property
    def _id(self):
        return self._handle.id

    @property
    def _class(self):
        return self._handle.class_name

    @property
    def _connection(self):
        return self._handle.connection

    def _snapshot(self):
        """The properties as the last result that carried this object showed them (a dict),
        or None when no result carried them."""
        snap = self._handle.snapshot
        return dict(snap["props"]) if snap and "props" in snap else None

    def _fresh(self):
        # An Enlace's snapshot holds process-wide properties (Moneda, CambioMoneda) that
        # another connection may change: never served from it.
        h = self._handle
        return (h.snapshot is not None and h.generation == h.connection.generation
                and h.class_name != "Enlace")

    def _invoke(self, member, *args, kind=None, **named):
        """The general call: kind is None, "method", "get", "let" or "set"; returns a
        Result(value, byref) with every by-reference value keyed by parameter name."""
        conn = self._handle.connection
        if conn is None:
            raise Error(-2147417848, CLIENT_SOURCE, "The object was released (object disconnected)")
        return conn.request("invoke", conn.invoke_params(self._handle, member, kind, args, named),
                            conn.to_result)

    def _release(self):
        """Drops this connection's reference to the object now; proxies of it stop working."""
        h = self._handle
        conn = h.connection
        if conn._handles.get(h.id) is h:
            del conn._handles[h.id]
            h.connection = None
            conn.request("release", {"object": h.id})

    def batch(self):
        """A Batch whose calls go to this object unless on() names another."""
        return Batch(self._handle.connection, self)

    # --- members -------------------------------------------------------------------------

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        h = object.__getattribute__(self, "_handle")
        if h.connection is None:
            raise Error(-2147417848, CLIENT_SOURCE, "The object was released (object disconnected)")
        entries = h.connection.members(h.class_name, name)
        kinds = {e["kind"]: e for e in entries}
        for kind in ("function", "sub"):
            if kind in kinds:
                return _Method(h, kinds[kind]["name"])
        getter = kinds.get("property get") or kinds.get("variable")
        if getter is not None:
            if getter.get("params"):
                return _IndexedProperty(h, getter["name"])
            if self._fresh():
                props = h.snapshot.get("props", {})
                if getter["name"] in props:
                    return props[getter["name"]]
            return h.connection.shaped(h, getter["name"],
                                       self._invoke(getter["name"], kind="get"))
        if entries:  # only an assignment: reading it is the server's to refuse
            return self._invoke(entries[0]["name"], kind="get").value
        # Not in the type library: the server gives the authoritative error.
        return self._invoke(name).value

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("qvole57 proxies have no attribute %s to assign" % name)
        h = self._handle
        entries = h.connection.members(h.class_name, name)
        member = entries[0]["name"] if entries else name
        self._invoke(member, value, kind="set" if isinstance(value, Dispatch) else "let")

    def __dir__(self):
        h = self._handle
        h.connection.typelib()
        names = {e["name"] for es in h.connection._classes.get(h.class_name, {}).values()
                 for e in es}
        return sorted(names | {"batch", "_id", "_class", "_snapshot", "_invoke", "_release"})

    def __eq__(self, other):
        return isinstance(other, Dispatch) and other._handle is self._handle

    def __hash__(self):
        return hash((id(self._handle.connection), self._handle.id))

    def __bool__(self):
        return True

    def __repr__(self):
        return "<qvole57 %s #%s>" % (self._handle.class_name, self._handle.id)


class Collection(Dispatch):
    """The automation Collection: iterable, with len(); coll(key) reads an item (a 1-based
    position or a key text), as Item does."""

    __slots__ = ()

    def __len__(self):
        if self._fresh():
            return self._handle.snapshot["count"]
        return self._invoke("Count").value

    def __iter__(self):
        if self._fresh():
            return iter(list(self._handle.snapshot["items"]))
        count = self._invoke("Count").value
        if count == 0:
            return iter([])
        conn = self._handle.connection
        if conn.batches_supported is not False:
            b = Batch(conn, self)
            for i in range(1, count + 1):
                b.Item(i)
            try:
                return iter(b.run())
            except Error as e:
                if conn.batches_supported is not False or isinstance(e, ConnectionError):
                    raise
        return iter([self._invoke("Item", i).value for i in range(1, count + 1)])

    def __call__(self, key):
        return self._invoke("Item", key).value


class _RecordedIndexedProperty:
    """A property with parameters inside a batch: called (or indexed) to record a read,
    indexed to record an assignment."""

    __slots__ = ("_batch", "_target", "_name")

    def __init__(self, batch, target, name):
        self._batch = batch
        self._target = target
        self._name = name

    def __call__(self, *args, **named):
        return self._batch.invoke(self._target, self._name, *args, kind="get", **named)

    def _keys(self, key):
        return list(key) if isinstance(key, tuple) else [key]

    def __getitem__(self, key):
        return self(*self._keys(key))

    def __setitem__(self, key, value):
        kind = "set" if isinstance(value, Dispatch) else "let"
        self._batch.invoke(self._target, self._name, *(self._keys(key) + [value]), kind=kind)


class _Recorder:
    """Records calls on one object into a batch; each recorded call or assignment takes the
    next position in the results of Batch.run() (an assignment's result is None), and a
    recorded call returns that position."""

    __slots__ = ("_batch", "_target")

    def __init__(self, batch, target):
        object.__setattr__(self, "_batch", batch)
        object.__setattr__(self, "_target", target)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("qvole57 batches have no attribute %s to assign" % name)
        b, target = self._batch, self._target
        h = object.__getattribute__(target, "_handle")
        entries = h.connection.members(h.class_name, name)
        # Not in the type library: recorded as written, and the server refuses it in run().
        member = entries[0]["name"] if entries else name
        b.invoke(target, member, value, kind="set" if isinstance(value, Dispatch) else "let")

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        b, target = self._batch, self._target
        h = object.__getattribute__(target, "_handle")
        entries = h.connection.members(h.class_name, name)
        kinds = {e["kind"]: e for e in entries}
        for kind in ("function", "sub"):
            if kind in kinds:
                member = kinds[kind]["name"]
                return lambda *args, **named: b.invoke(target, member, *args, kind="method",
                                                       **named)
        getter = kinds.get("property get") or kinds.get("variable")
        if getter is not None and getter.get("params"):
            return _RecordedIndexedProperty(b, target, getter["name"])
        return b.invoke(target, getter["name"] if getter else name, kind="get")


class Batch:
    """Calls gathered and sent as one JSON-RPC batch: one line out, one line back.

        b = enlace.batch()
        for i in range(1, enlace.ContadorExtracto + 1):
            b.Extracto(i)                   # recorded, not sent
        lines = b.run()                     # one round trip; results in call order

    Property assignments are recorded in their place among the calls (b.Fecha = "15/01/26",
    b.Config["Moneda"] = "1", b.on(obj).Importe = 10.0); their results are None. A batch
    opened on the connection (Client.batch()) has no object of its own: its calls and
    assignments go through on(obj), and assigning on the batch itself is refused.

    Calls on another object of the same connection: b.on(obj).Cuenta. Each result takes the
    form the call would give outside a batch. run() raises the first failed call's Error
    unless raise_errors is False, which puts the Error in that call's place instead. The
    calls run in order on the server, one at a time, like separate requests. A server that
    does not take batches answers the batch with a protocol error (code -32600): run()
    raises it and sends nothing else.
    """

    def __init__(self, connection, target=None):
        self._conn = connection
        self._target = target
        self._calls = []  # (handle, member, params)

    def on(self, target):
        if not isinstance(target, Dispatch):
            raise TypeError("Batch.on takes a qvole57 proxy")
        return _Recorder(self, target)

    def invoke(self, target, member, *args, kind=None, **named):
        h = object.__getattribute__(target, "_handle")
        if h.connection is not self._conn:
            raise Error(-2147417848, CLIENT_SOURCE,
                        "The object belongs to another connection (object disconnected)")
        self._calls.append((h, member, self._conn.invoke_params(h, member, kind, args, named)))
        return len(self._calls) - 1

    def __getattr__(self, name):
        if name.startswith("_") or self._target is None:
            raise AttributeError(name)
        return getattr(_Recorder(self, self._target), name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if self._target is None:
            raise AttributeError(
                "this batch has no object of its own: record the assignment with "
                "batch.on(obj).%s = value" % name)
        setattr(_Recorder(self, self._target), name, value)

    def __len__(self):
        return len(self._calls)

    def run(self, raise_errors=True):
        calls, self._calls = self._calls, []
        if not calls:
            return []
        self._conn.typelib()  # known before the batch goes, so results can be shaped
        conn = self._conn
        results = conn.request_batch(
            [("invoke", params) for _, _, params in calls],
            lambda i, raw: None if calls[i][2].get("kind") in ("let", "set")
            else conn.shaped(calls[i][0], calls[i][1], conn.to_result(raw)))
        if raise_errors:
            for r in results:
                if isinstance(r, Error):
                    raise r
        return results
