/*
 * Drives the request handler in process, with no socket: a line of JSON goes into HandleLine and
 * the reply is parsed and checked. The fixture stacks its helpers, so Invoke calls InvokeRaw,
 * which calls Request, which calls Line; Invoke and Create then strip the envelope through Result,
 * while ExpectError takes the whole response. Object IDs come out of create or an earlier reply
 * and are valid on the connection that received them. Company data lives in Process(), shared by
 * the connections, so tests set it directly to put a company "open" or "closed", and HostEnv
 * resets it around each test. Commands to the index engine are recorded, and a "K" among them
 * shows that an Enlace was released.
 */
#include "host/rpc_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "host/host_env.h"
#include "platform/codepage.h"
#include "automation/case_fold.h"
#include "automation/dispatch_object.h"
#include "server/enlace.h"
#include "server/frame.h"
#include "automation/type_library.h"

namespace qv {
namespace {

using nlohmann::json;

// Number raised by members that need an open company while CompanyNumber is empty. It is written
// as a signed value because the reply carries it as an int32: 0x8004C356 is 2147795798 unsigned,
// less 2^32 gives -2147171498.
constexpr int32_t kGuardNumber = -2147171498;  // 0x8004C356

// The order of the data members matters: host_ comes first, so the test platform and a reset
// process state exist before handler_ is built and outlive it, and conn_ is opened on a handler_
// that is already constructed.
class RpcTest : public ::testing::Test {
 protected:
  using Conn = RpcHandler::ConnectionId;

  // Sends one line and parses the answer, so it suits requests that must be answered: an empty
  // reply, as a notification gets, would make json::parse throw. close_after receives the
  // handler's wish to drop the connection; the helper itself closes nothing.
  json Line(const std::string& line, Conn c, bool* close_after = nullptr) {
    bool close = false;
    const std::string out = handler_.HandleLine(c, line, close);
    if (close_after) *close_after = close;
    EXPECT_EQ(out.find('\n'), std::string::npos);
    return json::parse(out);
  }
  // Wraps the call in a JSON-RPC envelope with a fresh id from next_id_ and checks that the same
  // id comes back, so a reply to an earlier request cannot pass for this one. Returns the whole
  // response, error or not.
  json Request(const std::string& method, const json& params, Conn c) {
    const int id = next_id_++;
    json response = Line(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump(), c);
    EXPECT_EQ(response["id"], id);
    EXPECT_EQ(response["jsonrpc"], "2.0");
    return response;
  }
  json Request(const std::string& method, const json& params = json::object()) {
    return Request(method, params, conn_);
  }
  // An error here marks the test as failed but does not stop it; the caller goes on with a null
  // value, and the response text is in the failure message.
  json Result(const json& response) {
    EXPECT_FALSE(response.contains("error")) << response.dump();
    return response.contains("result") ? response["result"] : json();
  }
  // extra holds further params such as {"kind": "let"} or "named". A connection of 0 stands for
  // conn_, which cannot be a default argument because it is a data member.
  json InvokeRaw(uint64_t object, const std::string& member, json args = json::array(),
                 json extra = json::object(), Conn c = 0) {
    json params = {{"object", object}, {"member", member}, {"args", std::move(args)}};
    // Merged last, so a key in extra replaces one of the three set above.
    for (auto& [k, v] : extra.items()) params[k] = v;
    return Request("invoke", params, c ? c : conn_);
  }
  json Invoke(uint64_t object, const std::string& member, json args = json::array(),
              json extra = json::object()) {
    return Result(InvokeRaw(object, member, std::move(args), std::move(extra)));
  }
  // The returned ID is one reference held by the connection c; it lasts until a release request or
  // the closing of that connection.
  uint64_t Create(Conn c = 0) {
    json r = Result(Request("create", {{"progid", "QVOLE57.Enlace"}}, c ? c : conn_));
    return r["$object"].get<uint64_t>();
  }
  // Checks both levels of an error: code is the JSON-RPC code, number the automation error inside
  // data, which is 0 when the request itself was malformed. The ASSERT leaves this helper alone,
  // so the calling test continues after a failure.
  static void ExpectError(const json& response, int code, int32_t number) {
    ASSERT_TRUE(response.contains("error")) << response.dump();
    const json& e = response["error"];
    EXPECT_EQ(e["code"], code) << response.dump();
    EXPECT_EQ(e["data"]["number"], number) << response.dump();
    EXPECT_EQ(e["message"], e["data"]["description"]);
    EXPECT_TRUE(e["data"]["source"].is_string());
  }
  // Looks for "K" as a whole command in the log since the last ClearCommands. Clear the log just
  // before the step under test, or an earlier release would satisfy the check.
  bool SentK() const {
    const auto& c = host_.commands();
    return std::find(c.begin(), c.end(), "K") != c.end();
  }

  testing::HostEnv host_;
  RpcHandler handler_{"s3cret"};
  Conn conn_ = handler_.OpenConnection(false);
  int next_id_ = 1;
};

TEST_F(RpcTest, CreateGivesTheLiveObjectWithASnapshot) {
  // The lower-case progid also shows that the class lookup ignores case. The reply holds the ID
  // and the property values together, so a client can read them without further calls.
  const json r = Result(Request("create", {{"progid", "qvole57.enlace"}}));
  EXPECT_TRUE(r["$object"].is_number_unsigned());
  EXPECT_EQ(r["class"], "Enlace");
  EXPECT_EQ(r["props"]["Usuario"], "99");
  EXPECT_EQ(r["props"]["Canal"], "000");
  EXPECT_EQ(r["props"]["ContadorPlan"], 0);
  EXPECT_EQ(r["props"]["Empresas"]["class"], "Collection");
  EXPECT_EQ(r["props"]["Empresas"]["count"], 0);
  EXPECT_EQ(r["props"]["Empresas"]["items"], json::array());
  // Part of the process state, not of the reply: the separator must be set by the time an Enlace
  // exists.
  EXPECT_EQ(Process().Start.DateSeparator, '/');
  // Two objects, two IDs.
  EXPECT_NE(Create(), r["$object"].get<uint64_t>());
}

TEST_F(RpcTest, OnlyEnlaceCanBeCreated) {
  // ApunteClass is listed in the type library with creatable false, so being a known class is not
  // enough. It gets the same answer as a foreign progid or an empty one.
  for (const char* progid : {"QVOLE57.ApunteClass", "QVOLE57.PlanClass", "QVOLE57.Collection",
                             "Excel.Application", ""}) {
    SCOPED_TRACE(progid);
    ExpectError(Request("create", {{"progid", progid}}), -32602, kClassNotRegistered);
  }
  // With no progid at all the params are malformed, hence number 0 and not the
  // class-not-registered number.
  ExpectError(Request("create", json::object()), -32602, 0);
}

TEST_F(RpcTest, InfoAndTypeLibrary) {
  const json info = Result(Request("info"));
  EXPECT_EQ(info["name"], "QVOLE57");
  EXPECT_EQ(info["version"], "1.0");
  // The handler runs inside the test process, so the pid it reports is the test's own.
  EXPECT_EQ(info["pid"], ::getpid());

  // Classes, members and parameters are checked by position, so the order of the library's tables
  // is part of what is fixed here: inserting or moving a member shifts the indexes below.
  const json lib = Result(Request("typelib"));
  EXPECT_EQ(lib["name"], "QVOLE57");
  EXPECT_EQ(lib["version"], "1.0");
  EXPECT_EQ(lib["lcid"], 1033);
  EXPECT_EQ(lib["helpstring"], "QVOLE 57");
  EXPECT_EQ(lib["helpfile"], "SERVIDOR OLE.HLP");
  ASSERT_EQ(lib["classes"].size(), 13u);
  const json& enlace = lib["classes"][0];
  EXPECT_EQ(enlace["name"], "Enlace");
  EXPECT_EQ(enlace["interface"], "_Enlace");
  EXPECT_EQ(enlace["creatable"], true);
  ASSERT_EQ(enlace["members"].size(), 80u);
  EXPECT_EQ(enlace["members"][0], (json{{"name", "Empresas"},
                                        {"kind", "variable"},
                                        {"type", "Collection"},
                                        {"params", json::array()}}));
  // The name goes out in UTF-8, where the n with tilde takes the two bytes C3 B1.
  EXPECT_EQ(enlace["members"][1]["name"], "A\xC3\xB1o");
  EXPECT_EQ(enlace["members"][1]["params"][0], (json{{"name", "mes"},
                                                     {"type", "Integer"},
                                                     {"byref", true},
                                                     {"optional", true},
                                                     {"default", 0}}));
  // A property with both accessors takes two entries of the same name, told apart by kind. The let
  // at 28 has a null type, the get at 29 carries the property's type.
  EXPECT_EQ(enlace["members"][28]["name"], "Fecha");
  EXPECT_EQ(enlace["members"][28]["kind"], "property let");
  EXPECT_EQ(enlace["members"][28]["type"], nullptr);
  EXPECT_EQ(enlace["members"][29]["kind"], "property get");
  EXPECT_EQ(enlace["members"][29]["type"], "Variant");
  const json& crear = enlace["members"][7];
  EXPECT_EQ(crear["name"], "CrearEmpresa");
  EXPECT_EQ(crear["params"][0]["default"], nullptr);
  EXPECT_EQ(crear["params"][1]["default"], "Actual: Formato= 04");
  EXPECT_EQ(lib["classes"][1]["name"], "ApunteClass");
  EXPECT_EQ(lib["classes"][1]["creatable"], false);
  EXPECT_EQ(lib["enums"][0]["members"][2], (json{{"name", "CentrosDeCosto"}, {"value", 8}}));
}

TEST_F(RpcTest, MembersByNameWithoutRegardToCase) {
  const uint64_t e = Create();
  // The full result of a call: the value, plus an object of by-reference results that is present
  // and empty when there are none.
  EXPECT_EQ(Invoke(e, "numeroempresa"), (json{{"value", ""}, {"byref", json::object()}}));
  EXPECT_EQ(Invoke(e, "USUARIO")["value"], "99");
  // The number 7 is stored as text padded to three digits, which is what the get on the next line
  // reads back.
  Invoke(e, "canal", {7}, {{"kind", "let"}});
  EXPECT_EQ(Invoke(e, "Canal", json::array(), {{"kind", "get"}})["value"], "007");
  // A member without a return value still answers with a "value" key, set to null.
  EXPECT_EQ(Invoke(e, "cerrarempresa")["value"], nullptr);
}

TEST_F(RpcTest, ByReferenceResults) {
  Session& p = Process();
  // Index 0 rounds pesetas to no decimals and index 1 euros to two. At 166.386 pesetas to the
  // euro, 1000 / 166.386 is 6.0101..., so ValorEnEuros comes back as 6.01 and ValorEnPesetas stays
  // 1000.
  p.Company.CurrencyDecimals[0] = 0;
  p.Company.CurrencyDecimals[1] = 2;
  p.Company.ExchangeRate = 166.386;
  p.EntryRate = 0;
  const uint64_t e = Create();
  // The two zeros are placeholders for results; they have to be passed for their parameters to
  // appear in "byref".
  const json r = Invoke(e, "CalcularMoneda", {1000, 0, 0});
  EXPECT_EQ(r["value"], nullptr);
  EXPECT_EQ(r["byref"],
            (json{{"ImporteEntrada", 1000.0}, {"ValorEnEuros", 6.01}, {"ValorEnPesetas", 1000.0}}));
  // By name, and only what was passed comes back.
  const json named =
      Invoke(e, "calcularmoneda", json::array(),
             {{"named", {{"importeentrada", 10}, {"VALORENEUROS", 0}, {"ValorEnPesetas", 0}}}});
  // The keys come back in the declared spelling, though the arguments above were named in lower
  // and upper case.
  EXPECT_EQ(named["byref"]["ValorEnPesetas"], 10.0);
}

TEST_F(RpcTest, HostPropertiesOfTheObject) {
  const uint64_t e = Create();
  struct Case {
    const char* property;
    json value;
    json expected;
  };
  // The two properties round halves differently: Canal goes to the even neighbour (2.5 gives 2,
  // 3.5 gives 4), Usuario goes up (2.5 gives 3). Text is read up to the first character that is no
  // part of a number, so " 3.5x" counts as 3.5 and "abc" as 0. Usuario is padded to two digits but
  // not cut, so "123" stays; Moneda is cut or padded with spaces to three characters.
  const Case cases[] = {
      {"Canal", 12, "012"},
      {"Canal", "abc", "000"},
      {"Canal", 2.5, "002"},
      {"Canal", " 3.5x", "004"},
      {"Usuario", "7", "07"},
      {"Usuario", "abc", "00"},
      {"Usuario", "123", "123"},
      {"Usuario", 2.5, "03"},
      {"Moneda", "EURO", "EUR"},
      {"Moneda", "$", "$  "},
      {"CambioMoneda", "166.386", 166.386},
  };
  // The write names its kind, the read does not: without a kind and without arguments the property
  // is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " " + c.value.dump());
    Invoke(e, c.property, {c.value}, {{"kind", "let"}});
    EXPECT_EQ(Invoke(e, c.property)["value"], c.expected);
  }
  // A channel beyond 16 bits is the run-time overflow of the member itself.
  ExpectError(InvokeRaw(e, "Canal", {"40000"}, {{"kind", "let"}}), -32000, kErrOverflow);
  // A Null binds to the parameter but cannot become a channel number, so the error comes from the
  // running member (-32000) and not from the argument check (-32602).
  ExpectError(InvokeRaw(e, "Canal", {{{"$null", true}}}, {{"kind", "let"}}), -32000,
              kErrTypeMismatch);
  // Still the value of the last Canal row in the table, " 3.5x": neither failed assignment changed
  // it. A new Canal row after that one would change the expected text.
  EXPECT_EQ(Invoke(e, "Canal")["value"], "004");
}

TEST_F(RpcTest, GuardErrorBeforeAnyCompanyAndAfterCerrarEmpresa) {
  const uint64_t e = Create();
  // Drops whatever creating the object sent, so that the empty log checked after the loop speaks
  // for the three calls alone.
  host_.ClearCommands();
  for (const char* member : {"LeerPlan", "LeerAsiento", "GrabarAsiento"}) {
    SCOPED_TRACE(member);
    // LeerPlan is given an account so that the call passes the argument checks and reaches its
    // guard; a missing required argument would be answered earlier, with -32602.
    const json args = std::string(member) == "LeerPlan" ? json{"430"} : json::array();
    const json r = InvokeRaw(e, member, args);
    ExpectError(r, -32000, kGuardNumber);
    EXPECT_EQ(r["error"]["data"]["source"], "Veltrano OLE Server");
    EXPECT_EQ(r["error"]["data"]["description"], kNoCompanyOpenText);
  }
  EXPECT_TRUE(host_.commands().empty());  // no file touched

  Process().Company.CompanyNumber = "01";  // as an opening leaves it
  // Closing empties CompanyNumber, the field the guard looks at, so the next guarded call fails as
  // it did before a company was set.
  Invoke(e, "CerrarEmpresa");
  EXPECT_EQ(Process().Company.CompanyNumber, "");
  ExpectError(InvokeRaw(e, "BuscarImporte", {5}), -32000, kGuardNumber);
}

// A member whose work is not part of the build (made so here: every member of this build
// is built) still runs its guard, then answers not-implemented before any file is opened.
// Each is called with an argument of its declared type for every required parameter.
TEST_F(RpcTest, MembersOfLaterWorkAnswerNotImplemented) {
  struct Case {
    const char* name;
    MemberKind kind;
    bool guarded;  // needs an open company
  };
  const Case cases[] = {
      {"LeerPlan", MemberKind::kSub, true},                  // framed
      {"Fecha", MemberKind::kPropertyLet, true},             // company guard alone
      {"Usuario", MemberKind::kPropertyGet, false},          // no guard
      {"ModificarPresupuesto", MemberKind::kFunction, true},  // writes (a write transaction)
  };
  const ClassDesc& cls = ClassNamed("Enlace");
  const uint64_t e = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Name and kind are both needed, since Fecha has a let and a get under one name. Find expects
    // the name already case-folded and gives a negative index when nothing matches.
    const int member = cls.Find(FoldCase(c.name), c.kind);
    ASSERT_GE(member, 0);
    ASSERT_TRUE(Enlace::MemberBuilt(member));
    // Bound to this pass of the loop: the member counts as not built while this object is in
    // scope, which the next line confirms.
    Enlace::UnbuiltMemberForTest unbuilt(member);
    ASSERT_FALSE(Enlace::MemberBuilt(member));
    const MemberDesc& m = cls.members[static_cast<size_t>(member)];
    // Builds the shortest valid argument list from the declared types, stopping at the first
    // optional parameter. With a wrong count or type the call would fail with -32602 before the
    // guard or the not-implemented answer is reached.
    json args = json::array();
    for (const ParamDesc& p : m.params) {
      if (p.optional) break;
      switch (p.type.type) {
        case DeclType::kString:
          args.push_back("1");
          break;
        case DeclType::kBoolean:
          args.push_back(false);
          break;
        case DeclType::kObject:
          args.push_back({{"$object", nullptr}});
          break;
        default:
          args.push_back(1);
      }
    }
    // Translates the member's kind to the word used on the wire. A plain variable is read with
    // "get", like a property; subs and functions are both "method".
    const char* kind = m.kind == MemberKind::kPropertyLet ? "let"
                       : (m.kind == MemberKind::kPropertyGet || m.kind == MemberKind::kVariable)
                           ? "get"
                           : "method";
    // The class tables hold names in Windows-1252, while requests and error messages are UTF-8.
    const std::string name = Cp1252ToUtf8(m.name);
    if (c.guarded) {
      // With no company open the guard's error must win over the not-implemented one, which fixes
      // the order of the two checks.
      Process().Company.CompanyNumber = "";
      ExpectError(InvokeRaw(e, name, args, {{"kind", kind}}), -32000, kGuardNumber);
    }
    Process().Company.CompanyNumber = "01";  // past any company guard
    host_.ClearCommands();
    const json r = InvokeRaw(e, name, args, {{"kind", kind}});
    ExpectError(r, -32000, kErrNotImplemented);
    // The literal ties the constant to its wire value, 0x80004001 (E_NOTIMPL) as a signed 32-bit
    // number.
    EXPECT_EQ(r["error"]["data"]["number"], -2147467263);
    EXPECT_EQ(r["error"]["data"]["source"], "Veltrano OLE Server");
    EXPECT_EQ(r["error"]["message"], "Miembro no implementado: " + name);
    EXPECT_TRUE(host_.commands().empty());  // refused before any file was opened
  }
  Process().Company.CompanyNumber = "";
}

// The error table of the wire protocol, case by case.
TEST_F(RpcTest, ErrorMapping) {
  const uint64_t e = Create();
  struct Case {
    const char* label;
    json params;
    int code;
    int32_t number;
  };
  // Unknown members give -32601, and faults in the arguments or params give -32602 with the number
  // telling them apart. A name outside Windows-1252 cannot match a member, so it counts as
  // unknown, whereas such text in an argument is a type mismatch. 70000 does not fit the 16-bit
  // Integer parameter (largest 32767), and "1e999" exceeds a Double. Rows with number 0 are
  // refused for the shape of params.
  const Case cases[] = {
      {"unknown member", {{"object", e}, {"member", "NoSuchMember"}}, -32601, kDispMemberNotFound},
      {"member name Windows-1252 cannot hold",
       {{"object", e}, {"member", "\xE2\x98\x83"}},
       -32601,
       kDispMemberNotFound},
      {"wrong number of arguments",
       {{"object", e}, {"member", "NumeroEmpresa"}, {"args", {1}}},
       -32602,
       kDispBadParamCount},
      {"argument of the wrong type",
       {{"object", e}, {"member", "CalcularMoneda"}, {"args", {"mil", 0, 0}}},
       -32602,
       kDispTypeMismatch},
      {"text Windows-1252 cannot hold",
       {{"object", e}, {"member", "Moneda"}, {"kind", "let"}, {"args", {"\xF0\x9F\x98\x80"}}},
       -32602,
       kDispTypeMismatch},
      {"required parameter left out",
       {{"object", e}, {"member", "CalcularMoneda"}},
       -32602,
       kDispParamNotOptional},
      {"number out of range",
       {{"object", e}, {"member", "A\xC3\xB1o"}, {"args", {70000}}},
       -32602,
       kDispOverflow},
      {"Double out of range",
       {{"object", e}, {"member", "CalcularMoneda"}, {"args", {"1e999", 0, 0}}},
       -32602,
       kDispOverflow},
      {"unknown named argument",
       {{"object", e}, {"member", "NumeroEmpresa"}, {"named", {{"x", 1}}}},
       -32602,
       kDispUnknownName},
      {"unknown object",
       {{"object", 987654321}, {"member", "NumeroEmpresa"}},
       -32602,
       kObjectDisconnected},
      {"unknown object in an argument",
       {{"object", e},
        {"member", "Empresas"},
        {"kind", "set"},
        {"args", {{{"$object", 987654321}}}}},
       -32602,
       kObjectDisconnected},
      {"bad kind", {{"object", e}, {"member", "Canal"}, {"kind", "put"}}, -32602, 0},
      {"no member", {{"object", e}}, -32602, 0},
      {"args not an array", {{"object", e}, {"member", "Canal"}, {"args", "x"}}, -32602, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectError(Request("invoke", c.params), c.code, c.number);
  }
  // An unknown method shares -32601 with an unknown member, but its number is 0 because no object
  // was involved.
  ExpectError(Request("nosuchmethod"), -32601, 0);
  ExpectError(Request("release", {{"object", 987654321}}), -32602, kObjectDisconnected);
}

TEST_F(RpcTest, MalformedLinesLeaveTheConnectionUsable) {
  // Text that is not JSON, the empty line included, gives -32700; JSON that is not a valid request
  // gives -32600. Rows without a usable id must be answered too, as Line could not parse an empty
  // reply.
  const struct {
    const char* line;
    int code;
  } cases[] = {
      {"{not json", -32700},
      {"", -32700},
      {"[]", -32600},                                            // an empty batch
      {R"({"jsonrpc":"2.0","method":7})", -32600},               // invalid, though without id
      {R"({"jsonrpc":"1.0","id":1,"method":"info"})", -32600},   // not 2.0
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600},        // method not a text
      {R"({"jsonrpc":"2.0","id":{},"method":"info"})", -32600},  // id of the wrong kind
      {R"({"jsonrpc":"2.0","id":1,"method":"info","params":3})", -32600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts as true so that the expectation below can pass only if the call delivered false.
    bool close = true;
    const json r = Line(c.line, conn_, &close);
    EXPECT_FALSE(close);
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["data"]["number"], 0);
  }
  // Deeply nested input is refused without being parsed; the connection goes on.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The brackets balance, so this is well-formed JSON 200000 levels deep; the answer is therefore
  // "invalid request" and not a parse error.
  EXPECT_EQ(Line(deep, conn_)["error"]["code"], -32600);
  EXPECT_EQ(Result(Request("info"))["name"], "QVOLE57");
}

TEST_F(RpcTest, LargeArgumentIsServed) {
  // The argument is 50 MiB (52428800 characters) inside one line. Moneda keeps its first three
  // characters, so the value read back is short.
  const uint64_t e = Create();
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":)" +
                           std::to_string(e) + R"(,"member":"Moneda","kind":"let","args":[")" +
                           std::string(50 << 20, 'x') + R"("]}})";
  EXPECT_EQ(Line(line, conn_)["result"]["value"], nullptr);
  EXPECT_EQ(Invoke(e, "Moneda")["value"], "xxx");
}

TEST_F(RpcTest, HandedOutObjectsAreLive) {
  const uint64_t e = Create();
  const json empresas = Invoke(e, "Empresas")["value"];
  const uint64_t c = empresas["$object"];
  // Filled through the collection's own ID, then seen through Empresas: the same ID with a count
  // of 2 shows that the client holds the object itself and not a copy.
  Invoke(c, "Add", {"primera", "k1"});
  Invoke(c, "add", {"segunda"});
  const json again = Invoke(e, "Empresas")["value"];
  EXPECT_EQ(again["$object"], c);
  EXPECT_EQ(again["count"], 2);
  EXPECT_EQ(again["items"], (json{"primera", "segunda"}));
  // Keys match without regard to case, so "K1" finds the entry added as "k1", and adding "K1"
  // again below is a duplicate. Position 5 is beyond the two items.
  EXPECT_EQ(Invoke(c, "Item", {"K1"})["value"], "primera");
  ExpectError(InvokeRaw(c, "Item", {5}), -32000, kErrSubscript);
  ExpectError(InvokeRaw(c, "Add", {"x", "K1"}), -32000, kErrDuplicateKey);

  // A collection of the client's own making (here another object's) can replace Empresas.
  const uint64_t e2 = Create();
  const uint64_t c2 = Invoke(e2, "Empresas")["value"]["$object"];
  Invoke(e, "Empresas", {{{"$object", c2}}}, {{"kind", "set"}});
  EXPECT_EQ(Invoke(e, "Empresas")["value"]["$object"], c2);
  Invoke(e, "Empresas", {{{"$object", nullptr}}}, {{"kind", "set"}});
  // Read while it holds no object, it is created empty.
  const json fresh = Invoke(e, "Empresas")["value"];
  EXPECT_EQ(fresh["count"], 0);
  EXPECT_NE(fresh["$object"], c2);
}

TEST_F(RpcTest, CollectionHoldingItselfIsWrittenOnce) {
  const uint64_t e = Create();
  const uint64_t c = Invoke(e, "Empresas")["value"]["$object"];
  // The collection becomes its own first item, so writing out its items without a stop would not
  // end.
  Invoke(c, "Add", {{{"$object", c}}});
  const json v = Invoke(e, "Empresas")["value"];
  EXPECT_EQ(v["count"], 1);
  // The inner occurrence has the ID and class but no count or items, since its snapshot is already
  // being written.
  EXPECT_EQ(v["items"][0], (json{{"$object", c}, {"class", "Collection"}}));
  // Breaks the cycle, so the collection does not keep itself alive after the connection lets go of
  // it.
  Invoke(c, "Remove", {1});
}

// Enlace objects whose Empresas collections hold the next Enlace several times, chained
// deep: written out in full, the reply would grow as 4 to the power of the chain's
// length. Each object's snapshot is written once per reply; its other occurrences are
// references by ID, which the client can invoke.
TEST_F(RpcTest, ObjectsHoldingEachOtherManyTimesAreWrittenOncePerReply) {
  constexpr int kChain = 10;
  std::vector<uint64_t> enlaces;
  for (int i = 0; i < kChain; ++i) enlaces.push_back(Create());
  // Links each Enlace to the next through four entries; the last one holds nothing. Written in
  // full, that one alone would appear 4^9 = 262144 times.
  for (int i = 0; i + 1 < kChain; ++i) {
    const uint64_t c = Invoke(enlaces[i], "Empresas")["value"]["$object"];
    for (int k = 0; k < 4; ++k) Invoke(c, "Add", {{{"$object", enlaces[i + 1]}}});
  }
  bool close = false;
  const std::string line = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "invoke"},
                                {"params", {{"object", enlaces[0]}, {"member", "Empresas"}}}}
                               .dump();
  const std::string out = handler_.HandleLine(conn_, line, close);
  // The size is checked before parsing, with only the first 400 characters shown on failure, so a
  // reply that did blow up would not flood the log.
  EXPECT_LT(out.size(), 64u * 1024) << out.substr(0, 400);
  const json first = json::parse(out)["result"]["value"];
  ASSERT_EQ(first["count"], 4);
  const json& next = first["items"][0];
  EXPECT_EQ(next["$object"], enlaces[1]);
  EXPECT_TRUE(next.contains("props"));
  // The first entry carries the props; the other three are bare references to the same ID.
  for (int k = 1; k < 4; ++k) {
    EXPECT_EQ(first["items"][k], (json{{"$object", enlaces[1]}, {"class", "Enlace"}}));
  }
  // A reference is the live object.
  EXPECT_EQ(Invoke(first["items"][3]["$object"], "Usuario")["value"], "99");
  // Takes the chain apart by emptying every Empresas.
  for (uint64_t e : enlaces) {
    Invoke(e, "Empresas", {{{"$object", nullptr}}}, {{"kind", "set"}});
  }
}

// A reply that would pass the limit is refused with an error the client can read, and
// the connection goes on.
TEST_F(RpcTest, AReplyBeyondTheLimitIsRefused) {
  const uint64_t e = Create();
  const uint64_t c = Invoke(e, "Empresas")["value"]["$object"];
  // Four of these make 83886080 characters, beyond the limit of 67108864; three make 62914560,
  // which fits. That is why removing one item below is enough to get an answer again.
  const std::string big(20 << 20, 'x');
  for (int k = 0; k < 4; ++k) {
    bool close = false;
    const std::string add = R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":)" +
                            std::to_string(c) + R"(,"member":"Add","args":[")" + big +
                            R"("]}})";
    // The answer to Add must stay short: echoing the argument would send 20 MiB back.
    ASSERT_EQ(handler_.HandleLine(conn_, add, close).size() < 200, true);
  }
  const json refused = InvokeRaw(e, "Empresas");
  ExpectError(refused, -32000, 7);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("67108864"), std::string::npos);
  // Refusing the reply loses no data: the collection still holds its four items, and a call with a
  // small answer works on it.
  EXPECT_EQ(Invoke(c, "Count")["value"], 4);
  Invoke(c, "Remove", {1});
  EXPECT_EQ(Invoke(e, "Empresas")["value"]["count"], 3);
  for (int k = 0; k < 3; ++k) Invoke(c, "Remove", {1});
}

TEST_F(RpcTest, ObjectsBelongToTheirConnection) {
  const Conn other = handler_.OpenConnection(false);
  // Both connections are served by one handler and share the process state, but each has its own
  // set of object IDs.
  const uint64_t mine = Create();
  const uint64_t theirs = Create(other);
  // An ID handed to one connection means nothing on another.
  ExpectError(InvokeRaw(mine, "NumeroEmpresa", json::array(), json::object(), other), -32602,
              kObjectDisconnected);
  // Closing one connection releases its objects, leaves the company open and the other
  // connection's objects working.
  Process().Company.CompanyNumber = "01";
  host_.ClearCommands();
  handler_.CloseConnection(conn_);
  // Closing without a release request still releases the Enlace, as the recorded "K" shows, while
  // the company number stays.
  EXPECT_TRUE(SentK());
  EXPECT_EQ(Process().Company.CompanyNumber, "01");
  EXPECT_EQ(
      Result(InvokeRaw(theirs, "NumeroEmpresa", json::array(), json::object(), other))["value"],
      "01");
  // Replaces the closed connection, so that the helpers have an open one again. The old ID is not
  // valid on it, even though it came from the same handler.
  conn_ = handler_.OpenConnection(false);
  ExpectError(InvokeRaw(mine, "NumeroEmpresa"), -32602, kObjectDisconnected);
}

TEST_F(RpcTest, ReleaseDropsTheReference) {
  const uint64_t e = Create();
  host_.ClearCommands();
  // Release answers with a null result. From then on the ID is unknown, so both a call on it and a
  // second release report a disconnected object.
  EXPECT_EQ(Result(Request("release", {{"object", e}})), nullptr);
  EXPECT_TRUE(SentK());
  ExpectError(InvokeRaw(e, "NumeroEmpresa"), -32602, kObjectDisconnected);
  ExpectError(Request("release", {{"object", e}}), -32602, kObjectDisconnected);
}

TEST_F(RpcTest, EnlaceHeldByACollectionIsReleasedWhenNoClientHoldsIt) {
  const uint64_t holder = Create();
  const uint64_t c = Invoke(holder, "Empresas")["value"]["$object"];
  const uint64_t e = Create();
  // Now two things refer to the Enlace: the connection and the collection. Releasing it below
  // removes the connection's reference alone.
  Invoke(c, "Add", {{{"$object", e}}});
  host_.ClearCommands();
  Result(Request("release", {{"object", e}}));
  EXPECT_TRUE(SentK());  // released: no connection holds it
  // It lives on in the collection, and a client that gets it back can use it.
  const json item = Invoke(c, "Item", {1})["value"];
  // The object comes back under its old ID, which was refused to no one in between but becomes
  // usable again once this reply hands it out.
  EXPECT_EQ(item["$object"], e);
  EXPECT_EQ(Invoke(e, "Usuario")["value"], "99");
}

TEST_F(RpcTest, TcpConnectionsGreetWithTheToken) {
  bool close = false;
  // Anything before hello closes the connection.
  Conn tcp = handler_.OpenConnection(true);
  json r = Line(R"({"jsonrpc":"2.0","id":1,"method":"info"})", tcp, &close);
  EXPECT_TRUE(close);
  EXPECT_TRUE(r.contains("error"));
  handler_.CloseConnection(tcp);
  // So does a first line that is not a valid request at all: a peer without the token
  // never gets a second line read.
  for (const char* bad : {"not json", "[1,2]", R"({"jsonrpc":"2.0","id":1})", "{"}) {
    tcp = handler_.OpenConnection(true);
    // close is still true from the connection before; without the reset the check below could pass
    // on that old value.
    close = false;
    const std::string out = handler_.HandleLine(tcp, bad, close);
    EXPECT_TRUE(close) << bad;
    EXPECT_TRUE(json::parse(out).contains("error")) << bad;
    handler_.CloseConnection(tcp);
  }
  // So does a long first line, which is not even read.
  tcp = handler_.OpenConnection(true);
  r = Line(std::string(R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"token":")") +
               std::string(10000, 'a') + "\"}}",
           tcp, &close);
  EXPECT_TRUE(close);
  EXPECT_TRUE(r.contains("error"));
  handler_.CloseConnection(tcp);
  // A wrong token closes it too.
  tcp = handler_.OpenConnection(true);
  // The offered token is the right one less its last character, so comparing only the length
  // received would let it in.
  r = Line(R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"token":"s3cre"}})", tcp, &close);
  EXPECT_TRUE(close);
  EXPECT_TRUE(r.contains("error"));
  // The error text must not give away the expected token.
  EXPECT_EQ(r.dump().find("s3cret"), std::string::npos);
  handler_.CloseConnection(tcp);
  // The right token opens it.
  tcp = handler_.OpenConnection(true);
  r = Line(R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"token":"s3cret"}})", tcp, &close);
  EXPECT_FALSE(close);
  EXPECT_EQ(r["result"], nullptr);
  // A second request on the same connection shows that the greeting is needed once and its effect
  // lasts.
  EXPECT_EQ(Result(Request("info", json::object(), tcp))["name"], "QVOLE57");
  // Unix connections need no greeting; a hello there is harmless.
  EXPECT_EQ(Result(Request("hello", {{"token", "whatever"}})), nullptr);
  // Without a token configured, no TCP connection can get in.
  RpcHandler no_token;
  const Conn t2 = no_token.OpenConnection(true);
  // close is false here, left so by the accepted hello above, so the check that follows shows this
  // call setting it.
  const std::string out = no_token.HandleLine(
      t2, R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"token":""}})", close);
  EXPECT_TRUE(close);
  EXPECT_TRUE(json::parse(out).contains("error"));
}

}  // namespace
}  // namespace qv
