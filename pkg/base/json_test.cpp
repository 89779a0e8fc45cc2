/*
 * Pins the exact text the JSON encoder and the streaming writer produce, and how parsing and typed
 * reads succeed or fail. The encoder is checked against literal strings; the writer is then
 * checked against the encoder on equal documents, so the two cannot drift apart unnoticed. The
 * read tests start from parsed text, so they also depend on which number kinds the parser picks.
 * Error messages are compared word for word.
 */
#include "pkg/base/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace base {
namespace {

TEST(JsonEncodeTest, StringEscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  // The string of control bytes gives its length because it begins with a NUL. The cut-off
  // sequence e6 97 yields two replacements, one for each byte, and 0x7F passes through unescaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe6\x97", R"("trunc\ufffd\ufffd")"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"/slash", R"("/slash")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEncode(Json(c.in)), c.want) << c.in;
  // An indent of -1 keeps the output compact while the false turns HTML escaping off; the quote
  // mark in the next check is still escaped, as JSON requires.
  EXPECT_EQ(JsonEncode(Json("<"), {-1, false}), R"("<")");
  EXPECT_EQ(JsonEncode(Json("a<b>&c\"d"), {-1, false}), R"("a<b>&c\"d")");
}

TEST(JsonEncodeTest, NumbersInShortestForm) {
  struct Case {
    Json in;
    std::string want;
  };
  // The pairs 1e20 and 1e21, and 0.000001 and 1e-7, sit on either side of the limits where
  // JsonFloat changes to an exponent. The unsigned maximum would come out wrong if it passed
  // through a signed or floating type.
  const Case cases[] = {
      {Json(100.0), "100"},
      {Json(0.1), "0.1"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(123456789.0), "123456789"},
      {Json(-2.5), "-2.5"},
      {Json(int64_t(-42)), "-42"},
      {Json(uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {Json(1.5e-10), "1.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEncode(c.in), c.want);
}

TEST(JsonEncodeTest, KeyOrderIndentAndMaps) {
  // zeta goes in before alpha, so a document type that sorted its keys would fail the comparison.
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({1, 2});
  j["empty_obj"] = Json::object();
  j["empty_arr"] = Json::array();
  // JsonMap takes the order of the std::map, which compares bytes: B is 0x42 and comes before a,
  // 0x61.
  j["map"] = JsonMap(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}});
  EXPECT_EQ(JsonEncode(j), R"({"zeta":1,"alpha":[1,2],"empty_obj":{},"empty_arr":[],"map":{"B":3,"a":1,"b":2}})");
  EXPECT_EQ(JsonEncodeIndent(j),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"map\": {\n"
            "    \"B\": 3,\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  }\n"
            "}");
}

// The writer's text is what JsonEncode makes of the same document: commas
// only between members, none after a key, nesting closed in order, and the
// encoder's escapes in keys and values.
TEST(JsonWriterTest, WritesWhatTheEncoderWritesOfTheSameDocument) {
  // Holds one of each kind the string encoder treats differently: short escapes, HTML characters,
  // a control byte, an invalid byte and U+2028. It is used both as a value and as a key.
  const std::string odd = "a\"b\\c\n<x>&\x01\xff \u2028";
  // Each case builds the same content twice, once by calls on the writer and once as a document,
  // in the same member order, since that order shows in the text.
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    Json doc;
  } cases[] = {
      {"empty object", [](JsonWriter& w) { w.BeginObject().EndObject(); }, Json::object()},
      {"empty array", [](JsonWriter& w) { w.BeginArray().EndArray(); }, Json::array()},
      {"scalars at the top", [](JsonWriter& w) { w.Int(-9223372036854775807 - 1); },
       Json(std::numeric_limits<int64_t>::min())},
      {"object of every kind",
       [&](JsonWriter& w) {
         w.BeginObject().Key("n").Int(42).Key("s").String(odd).Key("t").Bool(true).Key("f").Bool(false);
         w.Key("z").Null().Key(odd).Int(0).EndObject();
       },
       [&] {
         Json j = Json::object();
         j["n"] = 42;
         j["s"] = odd;
         j["t"] = true;
         j["f"] = false;
         j["z"] = nullptr;
         j[odd] = 0;
         return j;
       }()},
      {"nested arrays and objects",
       [](JsonWriter& w) {
         w.BeginObject().Key("items").BeginArray();
         // Each round closes an empty array and then its object, so the comma before the next
         // object depends on the flag of the outer array being restored.
         for (int i = 0; i < 3; ++i) w.BeginObject().Key("id").Int(i).Key("e").BeginArray().EndArray().EndObject();
         w.BeginArray().BeginArray().EndArray().Int(7).EndArray();
         w.EndArray().Key("total").Int(3).Key("o").BeginObject().EndObject().EndObject();
       },
       [] {
         Json items = Json::array();
         // A braced list whose entries are all pairs starting with a string becomes an object, not
         // an array of arrays.
         for (int i = 0; i < 3; ++i) items.push_back(Json{{"id", i}, {"e", Json::array()}});
         // Json::array is spelled out so the braces cannot be taken for an object.
         items.push_back(Json::array({Json::array(), 7}));
         Json j = Json::object();
         j["items"] = items;
         j["total"] = 3;
         j["o"] = Json::object();
         return j;
       }()},
  };
  for (const auto& c : cases) {
    std::string text;
    JsonWriter w(&text);
    c.write(w);
    EXPECT_EQ(text, JsonEncode(c.doc)) << c.name;
    // Parsing the text again shows that it is well-formed, which equality of two writers alone
    // would not.
    auto back = JsonParse(text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << text;
  }
}

// The second input stops after a colon and a space, so what is missing is a value, and the error
// has to speak of the end of input rather than of a bad character.
TEST(JsonParseTest, ErrorsReadLikeGo) {
  EXPECT_EQ(JsonParse("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(JsonParse("{\"a\": ").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(JsonParse("xyz").error().message(), "invalid character 'x' looking for beginning of value");
  auto ok = JsonParse(R"({"a": [1, 2.5, "x"], "b": null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"].size(), 3u);
}

// One document serves all reads. Each integer that must fail does so for its own reason: too large
// for int64, negative for an unsigned target, or with a fraction.
TEST(JsonGetTest, TypedReadsFollowUnmarshal) {
  auto j = *JsonParse(R"({"name":"x","Count":3,"big":18446744073709551615,"neg":-1,"flag":true,
                          "ratio":0.5,"frac":1.5,"list":["a","b"],"ids":[1,2],"m":{"k":"v"},"nil":null})");
  std::string name = "keep";
  ASSERT_TRUE(JsonGet(j, "name", &name).ok());
  EXPECT_EQ(name, "x");
  int count = 0;
  ASSERT_TRUE(JsonGet(j, "count", &count).ok());  // case-insensitive match
  EXPECT_EQ(count, 3);
  uint64_t big = 0;
  ASSERT_TRUE(JsonGet(j, "big", &big).ok());
  EXPECT_EQ(big, 18446744073709551615ull);
  int64_t big_signed = 0;
  // The value that just fitted uint64_t is above 9223372036854775807 and must not wrap to -1.
  EXPECT_FALSE(JsonGet(j, "big", &big_signed).ok());
  uint64_t neg = 0;
  EXPECT_FALSE(JsonGet(j, "neg", &neg).ok());
  int frac = 0;
  auto st = JsonGet(j, "frac", &frac);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "json: cannot unmarshal number 1.5 into Go struct field .frac of type int");
  std::string absent = "unchanged";
  // The same variable goes through a missing key and a null one; both report success, so a caller
  // cannot tell from the status that nothing was read.
  ASSERT_TRUE(JsonGet(j, "missing", &absent).ok());
  ASSERT_TRUE(JsonGet(j, "nil", &absent).ok());
  EXPECT_EQ(absent, "unchanged");
  bool flag = false;
  ASSERT_TRUE(JsonGet(j, "flag", &flag).ok());
  EXPECT_TRUE(flag);
  EXPECT_EQ(JsonGet(j, "name", &flag).message(),
            "json: cannot unmarshal string into Go struct field .name of type bool");
  double ratio = 0;
  ASSERT_TRUE(JsonGet(j, "ratio", &ratio).ok());
  // Exact comparison works because 0.5 has an exact binary form.
  EXPECT_EQ(ratio, 0.5);
  std::vector<std::string> list;
  ASSERT_TRUE(JsonGet(j, "list", &list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  std::vector<int64_t> ids;
  ASSERT_TRUE(JsonGet(j, "ids", &ids).ok());
  EXPECT_EQ(ids.size(), 2u);
  // The array type matches, but its first element is a string, so the read fails at the element
  // check.
  EXPECT_FALSE(JsonGet(j, "list", &ids).ok());
  std::map<std::string, std::string> m;
  ASSERT_TRUE(JsonGet(j, "m", &m).ok());
  EXPECT_EQ(m["k"], "v");
}

}  // namespace
}  // namespace base
