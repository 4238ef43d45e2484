// Batches and notifications: a line holding an array of requests is answered by one
// array of answers in order; requests without an id are run and never answered; replies
// of a batch are bounded together; a TCP connection may greet with a batch that starts
// with hello. And the fast reader of `invoke` answers exactly what the general one does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "automation/dispatch_object.h"
#include "host/fast_invoke.h"
#include "host/host_env.h"
#include "host/rpc_handler.h"
#include "host/variant_json.h"

namespace qv {
namespace {

using nlohmann::json;

// Drives an RpcHandler in process, with no socket, and checks the exact text it returns. Requests
// are built as JSON, dumped to one line and sent through Raw; Line adds the parsing of the answer.
// The fixture opens a connection that needs no hello and creates an Enlace on it, and the lines of
// one test share that object, so a "let" sent in one line is proved by a "get" in a later one. The
// tests of the fast reader at the end need no handler: they compare its output with expected
// values or with what nlohmann writes.
class RpcBatchTest : public ::testing::Test {
 protected:
  using Conn = RpcHandler::ConnectionId;

  // Each answer must fit on one line, so a newline in it fails the test here whatever the caller
  // checks. The handler's wish to close the connection is dropped unless close_after is given.
  std::string Raw(const std::string& line, Conn c, bool* close_after = nullptr) {
    bool close = false;
    std::string out = handler_.HandleLine(c, line, close);
    if (close_after) *close_after = close;
    EXPECT_EQ(out.find('\n'), std::string::npos);
    return out;
  }
  // A connection of 0 stands for conn_. An unanswered line comes back as a JSON string, not as
  // null, so looking up "result" or "error" in it throws and the test fails instead of reading an
  // empty value.
  json Line(const std::string& line, Conn c = 0) {
    const std::string out = Raw(line, c ? c : conn_);
    return out.empty() ? json("no answer") : json::parse(out);
  }
  // A discarded id means that the request has no "id" at all. Null could not mark this, because
  // "id": null is itself a value that a request can carry.
  static json Call(json id, const std::string& method, json params = json::object()) {
    json r = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    if (!id.is_discarded()) r["id"] = std::move(id);
    return r;
  }
  static json Notify(const std::string& method, json params = json::object()) {
    return Call(json(json::value_t::discarded), method, std::move(params));
  }
  // "args" is sent even when empty, while "kind" is left out when null, so the handler falls back
  // on its own default.
  json InvokeParams(const std::string& member, json args = json::array(),
                    const char* kind = nullptr) {
    json p = {{"object", enlace_}, {"member", member}, {"args", std::move(args)}};
    if (kind) p["kind"] = kind;
    return p;
  }
  // The conversion to uint64_t throws if the answer has no object ID, so a failed create stops the
  // test before it can use a wrong ID.
  uint64_t Create(Conn c) {
    return Line(Call(1, "create", {{"progid", "QVOLE57.Enlace"}}).dump(), c)["result"]["$object"];
  }

  // The order of these members matters: the test platform and process state must exist before the
  // handler creates objects, and they outlive it. enlace_ comes last because Create uses both
  // handler_ and conn_.
  testing::HostEnv host_;
  RpcHandler handler_{"s3cret"};
  Conn conn_ = handler_.OpenConnection(false);
  uint64_t enlace_ = Create(conn_);
};

TEST_F(RpcBatchTest, ABatchIsAnsweredInOrderWithoutItsNotifications) {
  // Seven entries, two of them notifications, leave five answers. Entries that fail stand between
  // good ones, to show that an error does not stop the rest of the batch.
  const json batch = {
      Call(10, "invoke", InvokeParams("Canal", {7}, "let")),
      Notify("invoke", InvokeParams("Usuario", {"12"}, "let")),
      Call("b", "invoke", InvokeParams("Canal")),
      Call(11, "invoke", InvokeParams("NoSuchMember")),
      Notify("invoke", InvokeParams("NoSuchMember")),  // its error is not answered either
      7,                                               // not a request: answered, id null
      Call(12, "info"),
  };
  const json r = Line(batch.dump());
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), 5u) << r.dump();
  EXPECT_EQ(r[0]["id"], 10);
  EXPECT_EQ(r[0]["result"]["value"], nullptr);
  EXPECT_EQ(r[1]["id"], "b");
  // The first entry stored 7 and this later one reads it back as three digits, so the entries ran
  // in order on the same object.
  EXPECT_EQ(r[1]["result"]["value"], "007");
  EXPECT_EQ(r[2]["id"], 11);
  EXPECT_EQ(r[2]["error"]["code"], -32601);
  EXPECT_EQ(r[3]["id"], nullptr);
  EXPECT_EQ(r[3]["error"]["code"], -32600);
  EXPECT_EQ(r[4]["id"], 12);
  EXPECT_EQ(r[4]["result"]["name"], "QVOLE57");
  // The notification ran.
  EXPECT_EQ(Line(Call(13, "invoke", InvokeParams("Usuario")).dump())["result"]["value"], "12");
}

TEST_F(RpcBatchTest, NotificationsAreRunAndNeverAnswered) {
  // Alone, in a batch of notifications only, failing, or creating an object: no line.
  const std::vector<json> lines = {
      Notify("invoke", InvokeParams("Canal", {5}, "let")),
      json::array({Notify("invoke", InvokeParams("Usuario", {"3"}, "let")), Notify("info")}),
      Notify("invoke", InvokeParams("NoSuchMember")),
      Notify("nosuchmethod"),
      Notify("create", {{"progid", "QVOLE57.Enlace"}}),
  };
  for (const json& line : lines) EXPECT_EQ(Raw(line.dump(), conn_), "") << line.dump();
  // The same notification read the general way (spaces keep the fast reader out).
  EXPECT_EQ(Raw(Notify("invoke", InvokeParams("Canal", {6}, "let")).dump(1), conn_), "");
  // The value left is that of the last notification, 6 after 5. Usuario is padded to two digits
  // where Canal has three, so 3 reads as "03".
  EXPECT_EQ(Line(Call(1, "invoke", InvokeParams("Canal")).dump())["result"]["value"], "006");
  EXPECT_EQ(Line(Call(2, "invoke", InvokeParams("Usuario")).dump())["result"]["value"], "03");
  // A request that is not valid is answered even without an id; an empty batch is an error.
  for (const char* line : {R"({"jsonrpc":"2.0","method":7})", R"({"method":"info"})", "[]",
                           " [ ] ", "[[]]"}) {
    const json r = Line(line);
    // Some of these lines may be answered by an array and others by a single object, so the error
    // is taken from the first answer in the one case and from the answer itself in the other.
    const json& e = r.is_array() ? r[0] : r;
    EXPECT_EQ(e["error"]["code"], -32600) << line;
    EXPECT_EQ(e["id"], nullptr) << line;
  }
  // Text that is not JSON gets the parse error, distinct from the -32600 of JSON that is no valid
  // request.
  EXPECT_EQ(Line("[1,").at("error").at("code"), -32700);
}

TEST_F(RpcBatchTest, ABatchOfTooManyRequestsIsRefusedUnrun) {
  json batch = json::array();
  // The <= makes one request more than the limit.
  for (size_t i = 0; i <= kMaxBatchRequests; ++i) {
    batch.push_back(Notify("invoke", InvokeParams("Canal", {9}, "let")));
  }
  const json r = Line(batch.dump());
  EXPECT_EQ(r["error"]["code"], -32600) << r.dump().substr(0, 300);
  // Still the starting value, not "009": the size of the batch is checked before its first request
  // runs.
  EXPECT_EQ(Line(Call(1, "invoke", InvokeParams("Canal")).dump())["result"]["value"], "000");
  batch.erase(batch.begin());  // exactly the limit is served
  EXPECT_EQ(Raw(batch.dump(), conn_), "");
  EXPECT_EQ(Line(Call(1, "invoke", InvokeParams("Canal")).dump())["result"]["value"], "009");
}

// The answers of one batch share the reply limit: the one that does not fit in what is
// left gets the error -32000 number 7, and the others keep theirs.
TEST_F(RpcBatchTest, TheAnswersOfABatchShareTheReplyLimit) {
  // Empresas answers with an object, whose ID the following requests use as their target.
  const uint64_t c = Line(Call(1, "invoke", InvokeParams("Empresas")).dump())["result"]["value"]
                         ["$object"];
  // 25 MiB of a character that needs no escape, so the text takes as many bytes in the answer as
  // in memory. Two such answers (50 MiB) fit within the reply limit and three (75 MiB) do not.
  const std::string big(25 << 20, 'x');
  for (int k = 0; k < 3; ++k) {
    const json add = Call(1, "invoke", {{"object", c}, {"member", "Add"}, {"args", {big}}});
    ASSERT_LT(Raw(add.dump(), conn_).size(), 200u);
  }
  json batch = json::array();
  // Items are numbered from 1, in the order in which they were added.
  for (int i = 1; i <= 3; ++i) {
    batch.push_back(Call(i, "invoke", {{"object", c}, {"member", "Item"}, {"args", {i}}}));
  }
  // A short answer placed after the one that does not fit shows that the refusal uses up neither
  // the batch nor the room that is left.
  batch.push_back(Call(4, "invoke", {{"object", c}, {"member", "Count"}}));
  const std::string out = Raw(batch.dump(), conn_);
  EXPECT_LE(out.size(), kMaxReplyBytes);
  const json r = json::parse(out);
  ASSERT_EQ(r.size(), 4u);
  // get_ref reads the size without copying the 25 MiB string.
  EXPECT_EQ(r[0]["result"]["value"].get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(r[1]["result"]["value"].get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(r[2]["error"]["code"], -32000);
  EXPECT_EQ(r[2]["error"]["data"]["number"], 7);
  EXPECT_EQ(r[2]["id"], 3);
  EXPECT_EQ(r[3]["result"]["value"], 3);
  // Alone, the same item fits.
  const json alone = Line(Call(5, "invoke", {{"object", c}, {"member", "Item"}, {"args", {3}}})
                              .dump());
  EXPECT_EQ(alone["result"]["value"].get_ref<const std::string&>().size(), big.size());
}

TEST_F(RpcBatchTest, ATcpConnectionGreetsWithABatchThatStartsWithHello) {
  const json hello = Call(1, "hello", {{"token", "s3cret"}});
  const json bad_hello = Call(1, "hello", {{"token", "nope"}});
  struct Case {
    const char* label;
    json line;
    bool stays_open;
    // False where the greeting is refused: the whole line then gets a single error object, not an
    // array with one answer for each request.
    bool answered_as_batch;
  };
  const Case cases[] = {
      {"hello then a call", json::array({hello, Call(2, "info")}), true, true},
      {"a notification hello then a call", json::array({Notify("hello", {{"token", "s3cret"}}),
                                                        Call(2, "info")}),
       true, true},
      {"a call before hello", json::array({Call(2, "info"), hello}), false, false},
      {"a wrong token", json::array({bad_hello, Call(2, "info")}), false, false},
      {"a wrong token, as a notification", json::array({Notify("hello", {{"token", "x"}})}),
       false, false},
      {"an empty batch", json::array(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a connection of its own, since only the first line of a connection is its
    // greeting.
    const Conn tcp = handler_.OpenConnection(true);
    bool close = false;
    const std::string out = Raw(c.line.dump(), tcp, &close);
    EXPECT_EQ(close, !c.stays_open);
    // Parsing throws on empty text, so this also demands an answer to a wrong hello sent as a
    // notification, which would otherwise go unanswered.
    const json r = json::parse(out);
    EXPECT_EQ(r.is_array(), c.answered_as_batch) << out;
    if (c.stays_open) {
      // The last answer is that of info in both good cases; when hello is a notification, it is
      // also the only one.
      EXPECT_EQ(r.back()["result"]["name"], "QVOLE57") << out;
      // A plain call on a later line shows that the greeting holds for the connection and not just
      // for its batch.
      EXPECT_EQ(Line(Call(3, "info").dump(), tcp)["result"]["name"], "QVOLE57");
    } else {
      EXPECT_EQ(r["error"]["code"], -32600) << out;
      // The refusal must not give away the expected token.
      EXPECT_EQ(out.find("s3cret"), std::string::npos);
    }
    handler_.CloseConnection(tcp);
  }
}

// Lines in the common shape, read by the fast reader, and their answers beside the
// general reader's for the same line: byte for byte the same, errors included.
TEST_F(RpcBatchTest, TheFastReaderAnswersWhatTheGeneralReaderAnswers) {
  const std::string e = std::to_string(enlace_);
  // Stops right after the object ID, so each line below adds its own members and closes both
  // objects.
  const std::string head = R"({"jsonrpc":"2.0","id":7,"method":"invoke","params":{"object":)" + e;
  const std::vector<std::string> lines = {
      head + R"(,"member":"NumeroEmpresa"}})",
      head + R"(,"member":"Canal","kind":"let","args":["12"]}})",
      head + R"(,"member":"Canal","kind":null,"args":null,"named":null}})",
      head + R"(,"member":"Usuario","kind":"let","args":[2.5]}})",
      head + R"(,"member":"Moneda","kind":"let","args":["E\u0055R\/"]}})",
      head + R"(,"member":"Moneda","kind":"let","args":["\ud83d\ude00"]}})",
      head + R"(,"member":"Moneda","kind":"let","args":["caf)" "\xC3\xA9" R"("]}})",
      head + R"(,"member":"A\u00f1o"}})",
      head + R"(,"member":"CalcularMoneda","args":[1000,0,0]}})",
      head + R"(,"member":"CalcularMoneda","args":[1000,{"$missing":true},-1e2]}})",
      head + R"(,"member":"calcularmoneda","named":{"ValorEnPesetas":0,"importeentrada":10,"VALORENEUROS":0}}})",
      head + R"(,"member":"NumeroEmpresa","named":{"x":1}}})",
      head + R"(,"member":"NumeroEmpresa","args":[1]}})",
      head + R"(,"member":"NoSuchMember"}})",
      head + R"(,"member":"Canal","kind":"put"}})",
      head + R"(,"member":"Empresas","kind":"set","args":[{"$object":null}]}})",
      head + R"(,"member":"Empresas","kind":"set","args":[{"$object":99999999}]}})",
      head + R"(,"member":"Canal","kind":"let","args":[{"$null":true}]}})",
      head + R"(,"member":"Canal","kind":"let","args":[70000]}})",
      R"({"params":{"member":"Canal","object":)" + e + R"(},"method":"invoke","id":"x","jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","id":-3,"method":"invoke","params":{"object":99999999,"member":"Canal"}})",
      R"(  { "jsonrpc" : "2.0" , "id" : null , "method" : "invoke" , "params" : { "object" : )" + e +
          R"( , "member" : "Canal" , "args" : [ ] } }  )",
  };
  int fast = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    if (ReadFastInvoke(line)) ++fast;
    // Each line runs twice on the same Enlace, first by the fast path and then by the general one.
    // A line added here must therefore give the same answer when repeated, as storing the same
    // value twice does.
    const std::string quick = Raw(line, conn_);
    handler_.SetFastPathForTesting(false);
    EXPECT_EQ(Raw(line, conn_), quick);
    // Switched back on for the next line, whose first run would otherwise take the general path
    // too.
    handler_.SetFastPathForTesting(true);
  }
  // Every line must be one that the fast reader accepts. For a refused line both runs would use
  // the general reader, and their equal answers would prove nothing.
  EXPECT_EQ(fast, static_cast<int>(lines.size()));
}

TEST(FastInvokeTest, ReadsTheCommonShapeAndLeavesTheRestToTheGeneralReader) {
  const auto ok = ReadFastInvoke(
      R"({"jsonrpc":"2.0","id":"r1","method":"invoke","params":{"object":3,"member":"A\u00f1o",)"
      R"("kind":"get","args":[null,true,-5,12345678901,0.5,"a\"b\n",{"$null":true},)"
      R"({"$missing":true},{"$object":4},{"$object":null}],"named":{"b":1,"a":2}}})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->notification);
  // The id is kept as JSON text, quotes included, and must equal what the general reader would
  // write for it.
  EXPECT_EQ(ok->id_text, "\"r1\"");
  EXPECT_EQ(ok->object, 3u);
  EXPECT_EQ(ok->member, "A\xC3\xB1o");
  EXPECT_EQ(ok->kind, "get");
  using K = WireValue::Kind;
  const std::vector<K> kinds = {K::kNull,   K::kBoolean,    K::kInteger, K::kInteger, K::kDouble,
                                K::kString, K::kNullMarker, K::kMissing, K::kObject,  K::kNothing};
  // Ends the test on a wrong count, since the loop and the checks below index args without a
  // bound.
  ASSERT_EQ(ok->args.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(ok->args[i].kind, kinds[i]) << i;
  // Too large for 32 bits, so the value shows that integers are held in 64.
  EXPECT_EQ(ok->args[3].integer, 12345678901);
  EXPECT_EQ(ok->args[5].text, "a\"b\n");
  EXPECT_EQ(ok->args[8].object, 4u);
  ASSERT_EQ(ok->named.size(), 2u);
  // The line gives "b" before "a", but nlohmann keeps the keys of an object sorted, and the fast
  // reader has to list them alike.
  EXPECT_EQ(ok->named[0].first, "a");  // in the order a JSON object's keys are read

  const auto note =
      ReadFastInvoke(R"({"jsonrpc":"2.0","method":"invoke","params":{"object":1,"member":"X"}})");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->notification);

  const char* refused[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"info"})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"invoke","params":{"object":1,"member":"X"}})",
      R"({"jsonrpc":"2.0","id":"\u0041","method":"invoke","params":{"object":1,"member":"X"}})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"method":"invoke","params":{"object":1,"member":"X"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","extra":1}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":-1,"member":"X"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","args":[[1]]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","args":[01]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","args":[1e999]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","args":[1e-999]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","args":[1234567890123456789]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"\ud800"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"\udc00\ud800"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","named":{"a":1,"a":2}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X","args":[{"$null":false}]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X"}} x)",
      R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"member":"X"})",
      "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"invoke\",\"params\":{\"object\":1,\"member\":\"X\"}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"invoke\",\"params\":{\"object\":1,\"member\":\"\xC0\xAF\"}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"invoke\",\"params\":{\"object\":1,\"member\":\"\xED\xA0\x80\"}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"invoke\",\"params\":{\"object\":1,\"member\":\"a\tb\"}}",
  };
  for (const char* line : refused) EXPECT_FALSE(ReadFastInvoke(line)) << line;
}

TEST(FastInvokeTest, EscapesTextAsTheGeneralWriterDoes) {
  std::string all;
  // Covers each ASCII character, and so the control characters, the quote and the backslash that
  // need an escape, as well as those that must pass unchanged.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xB1\xE2\x82\xAC";
  // Added on its own because appending a C string would stop at the zero byte. It shows that the
  // writer goes by the length of the text and not by a terminator.
  all.push_back('\0');
  std::string out;
  AppendJsonString(&out, all);
  EXPECT_EQ(out, json(all).dump());
}

}  // namespace
}  // namespace qv
