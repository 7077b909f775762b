// Golden cases of the record reader: text in, value or the exact error text out.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "records.hpp"

namespace tarvelo::json::test {
namespace {

// One golden case: input text and the exact error text it must produce.
struct Case {
  std::string_view text;
  std::string_view error;  // empty: the read succeeds
};

// Reads each text as T. A case with an empty error must succeed; any other case must fail with
// that exact message, position included.
template <class T>
void run_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto got = from_text<T>(c.text);
    if (c.error.empty()) {
      // The streamed message is only built when the expectation fails, so error() is only read
      // when the read did fail.
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << got.error().to_string();
    } else {
      // ASSERT so that error() is never read from a successful result.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, SyntaxErrorsCarryTheirPositions) {
  // Columns count bytes on the line up to and including the byte where the error was found. For
  // example, in {"id":"x",} the '}' at column 11 is the trailing comma error. Empty text has
  // consumed nothing, so it reports column 0.
  run_cases<Mixed>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":"x",})", "trailing comma at line 1 column 11"},
      {R"({"id" "x"})", "expected `:` at line 1 column 7"},
      {R"({"id":"x" "a":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"id":"x")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"x",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id":"x)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a\qb"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ud800\n"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      // A "\u" escape fails just after its first byte that is no hexadecimal digit; the reader
      // never runs past the closing quote or the end of the text.
      {R"({"id":"\u12"})", "invalid escape at line 1 column 12"},
      {R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
      {R"({"id":"\u1)", "EOF while parsing a string at line 1 column 10"},
      {R"({"id":"\ug000"})", "invalid escape at line 1 column 10"},
      {R"({"id":"\u0g00"})", "invalid escape at line 1 column 11"},
      {R"({"id":"\u00"}"})", "invalid escape at line 1 column 12"},
      {R"({"id":"\ud800\u12"})", "invalid escape at line 1 column 18"},
      {R"({"id":"\ud800\udg00"})", "invalid escape at line 1 column 17"},
      // Text that was not repaired: just after the first byte that starts no well-formed UTF-8
      // sequence, in values, keys and skipped values alike.
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"id\":\"ab\xC3(cd\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"id\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"i\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"other\":[{\"k\":\"v\xC0\xAF\"}],\"id\":\"x\"}", "invalid unicode code point at line 1 column 18"},
      {"{\"id\":\"x\",\"\xF0\x9F\x98\":1}", "invalid unicode code point at line 1 column 12"},
      {"{\"id\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", ""},
      {R"({"id":"x","mtu":01})", "invalid number at line 1 column 18"},
      {R"({"id":"x","mtu":-})", "invalid number at line 1 column 18"},
      {R"({"id":"x","load":1.})", "invalid number at line 1 column 20"},
      {R"({"id":"x","load":1.)", "EOF while parsing a value at line 1 column 19"},
      {R"({"id":"x","load":1e)", "EOF while parsing a value at line 1 column 19"},
      {R"({"id":"x","load":1e400})", "number out of range at line 1 column 22"},
      {R"({"id":"x","flag":tru})", "expected ident at line 1 column 21"},
      {R"({"id":"x","flag":tr)", "EOF while parsing a value at line 1 column 19"},
      {R"({"id":"x","mtu":})", "expected value at line 1 column 17"},
      {R"({"id":"x","tags":["a",]})", "trailing comma at line 1 column 23"},
      {R"({"id":"x","tags":["a" "b"]})", "expected `,` or `]` at line 1 column 23"},
      {R"({"id":"x","tags":["a")", "EOF while parsing a list at line 1 column 21"},
      {R"({"id":"x"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"x"}{})", "trailing characters at line 1 column 11"},
      {"{\"id\":\"x\"} \n\t\r ", ""},
      {"\t{\"id\":\"x\"}", ""},
      {"\f{\"id\":\"x\"}", "expected value at line 1 column 1"},
      {R"(x)", "expected value at line 1 column 1"},
  });
}

TEST(JsonReader, ContentErrorsNameFoundAndExpected) {
  // Top-level mismatches are reported after the whole scalar has been read, so "x" ends at column
  // 3 and null at column 4.
  run_cases<Mixed>({
      {R"([true])", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {R"("x")", "invalid type: string \"x\", expected struct Mixed at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Mixed at line 1 column 4"},
      {R"(-12)", "invalid type: integer `-12`, expected struct Mixed at line 1 column 3"},
      // A repeated key: the key, then its ":" (whose errors come first), then the duplicate
      // check, positioned just after the key whatever whitespace follows it.
      {R"({"mtu":1,"mtu":2})", "duplicate field `mtu` at line 1 column 14"},
      {R"({"mtu":1,"mtu" :2})", "duplicate field `mtu` at line 1 column 14"},
      {"{\"mtu\":1,\"mtu\"\n\n  :2}", "duplicate field `mtu` at line 1 column 14"},
      {R"({"mtu":1,"mtu"})", "expected `:` at line 1 column 15"},
      {R"({"mtu":1,"mtu" 2})", "expected `:` at line 1 column 16"},
      {R"({"mtu":1,"mtu")", "EOF while parsing an object at line 1 column 14"},
      {R"({"mtu":1,"mtu":)", "duplicate field `mtu` at line 1 column 14"},
      {R"({"id":"x","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"id":"x","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {R"({"id":"x","mtu":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 19"},
      {R"({"id":"x","mtu":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 19"},
      {R"({"id":"x","mtu":"12"})", "invalid type: string \"12\", expected u32 at line 1 column 20"},
      {R"({"id":"x","mtu":"a\"b\\c"})", "invalid type: string \"a\\\"b\\\\c\", expected u32 at line 1 column 25"},
      {R"({"id":"x","mtu":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      // A floating-point number is named by its shortest digits written out, ".0" after a whole one.
      {R"({"id":"x","mtu":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 36"},
      {R"({"id":"x","port":1e20})", "invalid type: floating point `100000000000000000000.0`, expected u16 at line 1 column 21"},
      {R"({"id":"x","port":-2.5e1})", "invalid type: floating point `-25.0`, expected u16 at line 1 column 23"},
      {R"({"id":"x","stamp":1.5e-7})", "invalid type: floating point `0.00000015`, expected i64 at line 1 column 24"},
      {R"({"id":"x","stamp":-0.0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 22"},
      {R"({"id":"x","stamp":12345678.9})", "invalid type: floating point `12345678.9`, expected i64 at line 1 column 28"},
      {R"(1e16)", "invalid type: floating point `10000000000000000.0`, expected struct Mixed at line 1 column 4"},
      {R"({"id":"x","mtu":[1]})", "invalid type: sequence, expected u32 at line 1 column 16"},
      {R"({"id":"x","mtu":{}})", "invalid type: map, expected u32 at line 1 column 16"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"x","flag":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"id":"x","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"id":"x","tags":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"id":"x","tags":["a",null]})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"id":"x","order":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
      {R"({"id":"x","order":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
      {R"({"id":"x","stamp":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 21"},
      {R"({"id":"x","stamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {R"({"id":"x","load":"a"})", "invalid type: string \"a\", expected f64 at line 1 column 20"},
      {R"({"id":"x","inner":{}})", "missing field `name` at line 1 column 20"},
      {R"({"id":"x","inner":[]})", "invalid length 0, expected struct Inner with 1 element at line 1 column 20"},
      {R"({"id":"x","inner":"n"})", "invalid type: string \"n\", expected struct Inner at line 1 column 21"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"({"id":"x","inner":null,"port":null,"mtu":null})", ""},
      {R"({"id":"x","Id":5,"ID":[1,{"a":null}]})", ""},
  });
}

TEST(JsonReader, MemoryStaysWithinAMultipleOfTheText) {
  // Builds a JSON array of n copies of item, separated by commas.
  auto list = [](std::size_t n, std::string_view item) {
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) t += ',';
      t += item;
    }
    return t + "]";
  };
  // 2 bytes of text per generic value of 56: refused once past the budget, at the point reached.
  const std::string ones = list(1'000'000, "1");
  // About 2,000,001 bytes of text holding a million generic values cannot fit in a budget
  // proportional to the text, so parse fails part way through.
  auto generic = parse(ones);
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().message, "memory limit exceeded");
  EXPECT_EQ(generic.error().line, 1u);
  // The column is short of the text length, so the reader stops when the budget runs out rather
  // than after reading everything.
  EXPECT_LT(generic.error().column, ones.size());
  // The same text read as small typed values, and a realistic list of generic rules, fit.
  EXPECT_TRUE(from_text<std::vector<std::uint8_t>>(ones));
  // Each rule object is about 86 bytes of text with a nested list, so the generic tree stays under
  // 8 bytes of memory per byte of text.
  const std::string rules =
      list(50'000, R"({"domain_suffix":["example.com","cdn.example.net"],"action":"route","invert":false})");
  Reader r(rules);
  // memory_budget() falls as values are read, so the difference taken afterwards is the memory
  // actually used.
  const std::size_t budget = r.memory_budget();
  Value v;
  // finish() is needed as well as read_value, so that text after the value would still be
  // reported.
  ASSERT_TRUE(read_value(r, v) && r.finish()) << r.error().to_string();
  EXPECT_LT(budget - r.memory_budget(), rules.size() * 8);
  // Small texts have a floor: a short dense list is never refused.
  EXPECT_TRUE(parse(list(50'000, "0")));
}

TEST(JsonReader, FieldsTakeDefaultsAbsenceAndValues) {
  auto m = from_text<Mixed>(R"({"load":3,"id":"a\/\u00e9\ud83d\ude00","port":65535,"inner":{"name":"n","x":1}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->id, "a/\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(m->port, 65535);
  EXPECT_EQ(m->mtu, std::nullopt);
  EXPECT_EQ(m->load, 3.0);
  // Fields missing from the object take their defaults: outbound "tunnel", order 0, no tags, mtu
  // absent.
  EXPECT_EQ(m->outbound, "tunnel");
  EXPECT_EQ(m->order, 0);
  EXPECT_TRUE(m->tags.empty());
  ASSERT_TRUE(m->inner);
  EXPECT_EQ(m->inner->name, "n");

  // The array form fills fields by position in declaration order: index 2 is port, 3 is order, 7
  // is outbound.
  auto arr = from_text<Mixed>(R"(["i",null,7,-3,5,1.5,true,"o",["t"],null])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->port, 7);
  EXPECT_EQ(arr->order, -3);
  EXPECT_EQ(arr->outbound, "o");
  // A missing position takes the default of a defaulted field; the optional last one may not be
  // missing, since it is not marked to be left absent.
  EXPECT_EQ(from_text<Mixed>(R"(["i",null,7,-3])").error().to_string(),
            "invalid length 9, expected struct Mixed with 10 elements at line 1 column 15");

  // The integer -0 is read as 0, while the floating point -0.0 is refused for the same kind of
  // field (i64) in the content cases above.
  auto neg_zero = from_text<Mixed>(R"({"id":"x","order":-0})");
  ASSERT_TRUE(neg_zero);
  EXPECT_EQ(neg_zero->order, 0);
}

TEST(JsonReader, ArrayFormAndAliases) {
  // "used" is an alias of "current", so the two together count as a duplicate, reported under the
  // main name. The array form needs all 3 positions.
  run_cases<Quota>({
      {R"({"current":1,"used":2,"limit":3})", "duplicate field `current` at line 1 column 19"},
      {R"({"limit":1})", "missing field `current` at line 1 column 11"},
      {R"([2,5])", "invalid length 2, expected struct Quota with 3 elements at line 1 column 5"},
      {R"([2,5,null,1])", "trailing characters at line 1 column 11"},
      {R"([2,5,null,])", "trailing comma at line 1 column 11"},
      {R"([2,5,null)", "EOF while parsing a list at line 1 column 9"},
      {R"([2,5,null])", ""},
      {R"({"used":2,"max":0})", ""},
  });
  // "max" fills limit and "can_create" fills allowed.
  auto q = from_text<Quota>(R"({"used":2,"max":0,"can_create":true})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->current, 2u);
  EXPECT_EQ(q->limit, 0u);
  EXPECT_EQ(q->allowed, true);

  // The array form of Short needs both positions, while the object form only names the required
  // api_key as missing.
  run_cases<Short>({
      {R"(["k"])", "invalid length 1, expected struct Short with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 1, expected struct Short with 2 elements at line 1 column 2"},
      {R"({})", "missing field `api_key` at line 1 column 2"},
  });
  // A null in the first position leaves the optional device_id absent.
  auto s = from_text<Short>(R"([null,"k"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device_id, std::nullopt);
  EXPECT_EQ(s->api_key, "k");

  // Pair's array form takes exactly two elements; a third is reported as trailing characters at
  // the extra comma.
  run_cases<Pair>({
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"(["x","y"])", ""},
      {R"(["x","y","z"])", "trailing characters at line 1 column 10"},
  });
}

TEST(JsonReader, EmptyRecordAcceptsAnyObjectAndTheEmptyArray) {
  // A record with no fields skips every member without a duplicate check. The empty array is its
  // only array form, so [1] fails at the first element.
  run_cases<Empty>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({})", ""},
      {R"({"a":[1,{"b":null}],"a":2})", ""},
      {R"([])", ""},
      {R"([1])", "trailing characters at line 1 column 2"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {"{} \n ", ""},
      {R"("x")", "invalid type: string \"x\", expected struct Empty at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Empty at line 1 column 1"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
  });
}

TEST(JsonReader, SkippedValuesAreCheckedForSyntax) {
  // Members that Pair does not read are still parsed to their end, so a syntax error inside them
  // fails the whole read.
  run_cases<Pair>({
      {R"({"x":{"a":[1,{"b":tru}]}})", "expected ident at line 1 column 22"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1e400,"y":"\u00e9"})", ""},
  });
}

TEST(JsonReader, NestingIsLimitedButSkippedValuesAreNot) {
  // Record (level 1), "rules" (level 2), then 125 more levels: 127 in all.
  auto nest = [](int n) {
    // One extra level per n: the record object, "rules", then n arrays inside it.
    return std::string(R"({"rules":[)") + std::string(n, '[') + std::string(n, ']') + "]}";
  };
  EXPECT_TRUE(from_text<Rules>(nest(125)).has_value());
  auto deep = from_text<Rules>(nest(126));
  ASSERT_FALSE(deep);
  // Column 136 is the 126th '[' after the 10-byte prefix, so the depth that is one too many is
  // refused at the bracket that opens it.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 136");

  // An ignored member nested 100,000 levels deep is skipped without recursion.
  std::string skipped = R"({"error":"e","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Ignored members are skipped without recursion, so 100,000 levels neither hit the limit nor
  // grow the stack.
  auto ok = from_text<Pair>(skipped);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->error, "e");
  // Nested objects under an ignored key are skipped the same way as nested arrays.
  std::string objects = R"({"deep":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(100000, '}') + "}";
  EXPECT_TRUE(from_text<Pair>(objects).has_value());
  // ... but a syntax error at the bottom still fails the read.
  std::string broken = R"({"deep":)" + std::string(100000, '[') + std::string(99999, ']') + "}";
  // One ']' short, so the skipper reaches the end of the text inside an open list and the read
  // fails.
  EXPECT_FALSE(from_text<Pair>(broken).has_value());
}

TEST(JsonReader, AnyValuesKeepIntegersAndSortKeys) {
  // rules is a list of generic values, so every JSON kind is accepted and the other fields still
  // go through typed reads.
  auto r = from_text<Rules>(
      R"({"rules":[{"type":"x","action":"y","type":"z"},1.50,-5,18446744073709551615,1e2,-9223372036854775808,)"
      R"(-9223372036854775809,true,null,"s",[]],"version":4,"other":1})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, 4u);
  ASSERT_EQ(r->rules.size(), 11u);
  // 1.50 has a fraction, so it is kept as a double and written back as 1.5.
  EXPECT_EQ(r->rules[1], Value(1.5));
  EXPECT_EQ(r->rules[2], Value(std::int64_t{-5}));
  // Integers keep an exact signed or unsigned form while they fit: -5 as int64, the largest uint64
  // as uint64.
  EXPECT_EQ(r->rules[3], Value(std::uint64_t{18446744073709551615u}));
  // An exponent makes a double even when the value is whole, so 1e2 is written back as 100.0.
  EXPECT_EQ(r->rules[4], Value(100.0));
  EXPECT_EQ(r->rules[5], Value(std::numeric_limits<std::int64_t>::min()));
  // One below the int64 minimum no longer fits any integer form and becomes a double, written as
  // -9.223372036854776e18.
  EXPECT_EQ(r->rules[6], Value(-9223372036854775809.0));
  // Inside a generic object the later "type" wins and keys are written sorted. The record writes
  // version before rules and drops the unknown "other".
  EXPECT_EQ(to_text(*r),
            R"({"version":4,"rules":[{"action":"y","type":"z"},1.5,-5,18446744073709551615,100.0,)"
            R"(-9223372036854775808,-9.223372036854776e18,true,null,"s",[]]})");
}

}  // namespace
}  // namespace tarvelo::json::test
