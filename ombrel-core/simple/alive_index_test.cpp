// Reading alive indexes: the stored form, every other form the JSON reader
// takes, and the texts it refuses, each with the same result through the
// list and through the set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombrel-core/simple/trash.h"

namespace ombrel::simple {
namespace {

// One text and what both readers must make of it. The version and hashes are compared only while
// error is empty; a refused row is checked for its message and for handing over no hash.
struct AliveCase {
  const char* name;
  std::string text;
  int64_t version = 0;
  std::vector<std::string> hashes;
  std::string error;  // empty: the text is accepted
};

AliveCase Accepts(const char* name, std::string text, int64_t version, std::vector<std::string> hashes) {
  return {name, std::move(text), version, std::move(hashes), ""};
}
// The error is the whole message, compared for equality with what each reader reports. An empty
// one would turn the row into an accepted text with version 0 and no hashes.
AliveCase Refuses(const char* name, std::string text, std::string error) {
  return {name, std::move(text), 0, {}, std::move(error)};
}

// Built during static initialization, so they are ready when AliveCases joins them into a text
// from inside a test body.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

std::vector<AliveCase> AliveCases() {
  // Several rows fix which fault is reported when a text has two. In {"version":"x",} the stray
  // brace is named rather than the wrong type of version, so syntax comes before types. In
  // {"hashes":[1],"version":"x"} the version is named although the bad hash stands earlier. The
  // two rows around 9223372036854775807 mark the edge of int64: that value is read and the next
  // one is refused.
  return {
      Accepts("stored form keeps order and duplicates",
              R"({"version":1,"hashes":[")" + kA + R"(",")" + kB + R"(",")" + kA + R"("]})", 1, {kA, kB, kA}),
      Accepts("white space and key order", " \n{ \"hashes\" : [ \"x\" ,\t\"y\" ] , \"version\" : 2 }\r\n", 2,
              {"x", "y"}),
      Accepts("empty object", "{}", 0, {}),
      Accepts("empty list", R"({"version":1,"hashes":[]})", 1, {}),
      Accepts("nulls leave zero and empty", R"({"version":null,"hashes":null})", 0, {}),
      Accepts("negative version", R"({"version":-7,"hashes":["h"]})", -7, {"h"}),
      Accepts("largest version", R"({"version":9223372036854775807})", 9223372036854775807, {}),
      Accepts("unknown scalar keys ignored",
              R"({"note":"x","n":5,"t":true,"f":false,"z":null,"version":1,"hashes":["h"]})", 1, {"h"}),
      Accepts("unknown nested and fractional keys ignored", R"({"o":{"k":[1,{"x":2.5e3}]},"hashes":["h"],"r":0.5})", 0,
              {"h"}),
      Accepts("keys match case-insensitively", R"({"Version":3,"HASHES":["h"]})", 3, {"h"}),
      Accepts("exact key wins over another spelling", R"({"Hashes":["x"],"hashes":["y"],"VERSION":4,"version":5})", 5,
              {"y"}),
      Accepts("repeated key: the last one holds", R"({"hashes":["x"],"version":1,"hashes":["y"],"version":2})", 2,
              {"y"}),
      Accepts("escapes decoded", R"({"hashes":["\u0061b","c\/d","e\"f"]})", 0, {"ab", "c/d", "e\"f"}),
      Accepts("UTF-8 text kept", "{\"hashes\":[\"\xc3\xa9\"]}", 0, {"\xc3\xa9"}),
      Accepts("DEL byte kept", "{\"hashes\":[\"a\x7f\"]}", 0, {"a\x7f"}),
      Accepts("minus zero", R"({"version":-0})", 0, {}),
      Refuses("empty text", "", "unexpected end of JSON input"),
      Refuses("cut short", R"({"version":1,"hashes":["a")", "unexpected end of JSON input"),
      Refuses("cut inside a text", R"({"hashes":["ab)", "unexpected end of JSON input"),
      Refuses("trailing bytes", R"({"hashes":["a"]} x)", "invalid character 'x' looking for beginning of value"),
      Refuses("trailing comma in list", R"({"hashes":["a",]})", "invalid character ']' looking for beginning of value"),
      Refuses("trailing comma in object", R"({"version":"x",})",
              "invalid character '}' looking for beginning of value"),
      Refuses("leading zero", R"({"version":01})", "invalid character '1' looking for beginning of value"),
      Refuses("raw control byte in a text", "{\"hashes\":[\"a\tb\"]}",
              R"(invalid character '\t' looking for beginning of value)"),
      Refuses("list at the top", R"(["a"])", "json: cannot unmarshal array into Go value of type AliveIndex"),
      Refuses("text at the top", R"("a")", "json: cannot unmarshal string into Go value of type AliveIndex"),
      Refuses("null at the top", "null", "json: cannot unmarshal null into Go value of type AliveIndex"),
      Refuses("version as text", R"({"version":"1"})",
              "json: cannot unmarshal string into Go struct field .version of type int64"),
      Refuses("version with a fraction", R"({"version":1.5})",
              "json: cannot unmarshal number 1.5 into Go struct field .version of type int64"),
      Refuses("version beyond int64", R"({"version":9223372036854775808})",
              "json: cannot unmarshal number 9223372036854775808 into Go struct field .version of type int64"),
      Refuses("hashes as text", R"({"hashes":"a"})",
              "json: cannot unmarshal string into Go struct field .hashes of type []string"),
      Refuses("number in hashes", R"({"hashes":["a",1]})",
              "json: cannot unmarshal number 1 into Go struct field .hashes of type string"),
      Refuses("null in hashes", R"({"hashes":[null]})",
              "json: cannot unmarshal null into Go struct field .hashes of type string"),
      Refuses("version is checked first", R"({"hashes":[1],"version":"x"})",
              "json: cannot unmarshal string into Go struct field .version of type int64"),
      Refuses("a later spelling's type error", R"({"version":1,"Hashes":{}})",
              "json: cannot unmarshal object into Go struct field .hashes of type []string"),
  };
}

// Runs each row through the reader that returns a list and the one that calls back per hash, and
// holds both to the same expected values. The trace names the row in a failure message.
TEST(AliveIndexRead, AcceptsAndRefusesAsTheJsonReader) {
  for (const auto& c : AliveCases()) {
    SCOPED_TRACE(c.name);
    auto idx = UnmarshalAliveIndex(c.text);
    // A refused text hands over no hash, not even those read before the
    // fault; an accepted one hands over exactly the list, in order.
    std::vector<std::string> seen;
    // Each view is copied into a string, so the later comparison does not depend on how long the
    // bytes behind h live.
    auto version = UnmarshalAliveIndexInto(c.text, [&](std::string_view h) { seen.emplace_back(h); });
    if (!c.error.empty()) {
      // The fatal check must come before error() is read, since there is an error only when the
      // read failed. It ends the whole test, so the rows after a wrongly accepted text are not
      // run.
      ASSERT_FALSE(idx.ok());
      EXPECT_EQ(idx.error().message(), c.error);
      ASSERT_FALSE(version.ok());
      EXPECT_EQ(version.error().message(), c.error);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(idx.ok()) << idx.error().message();
    EXPECT_EQ(idx->Version, c.version);
    // Comparing vectors checks order and repeats too: the first row expects kA, kB, kA, which a
    // reader that dropped duplicates would fail.
    EXPECT_EQ(idx->Hashes, c.hashes);
    ASSERT_TRUE(version.ok()) << version.error().message();
    EXPECT_EQ(*version, c.version);
    EXPECT_EQ(seen, c.hashes);
  }
}

// Writes an index and reads it back through both readers, so the writer's form is tied to each of
// them and not only to the hand-written texts above.
TEST(AliveIndexRead, ReadsBackWhatTheWriterStores) {
  AliveIndex idx{1, {}};
  // Each entry is 63 equal letters from a to f and a closing digit: i = 7 gives 63 times "b" and
  // then "7". The pattern repeats every 30 entries, so the 500 hold 30 distinct values and the
  // repeats must survive in place.
  for (int i = 0; i < 500; ++i) idx.Hashes.push_back(std::string(63, 'a' + i % 6) + std::to_string(i % 10));
  auto back = UnmarshalAliveIndex(MarshalAliveIndex(idx));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Hashes, idx.Hashes);
  std::vector<std::string> seen;
  // The temporary text lives until the end of this full expression, so it outlasts every callback.
  ASSERT_TRUE(UnmarshalAliveIndexInto(MarshalAliveIndex(idx), [&](std::string_view h) { seen.emplace_back(h); }).ok());
  EXPECT_EQ(seen, idx.Hashes);
}

}  // namespace
}  // namespace ombrel::simple
