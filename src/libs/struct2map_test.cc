/*
 * Tests Struct2Map through small records whose to_json decides the encoding. A full settings
 * record checks the key names, numbers turned into doubles, and entries that are kept or
 * overwritten. Records that encode as an array, as null, by throwing, or with NaN or infinity
 * drive the error and no-op paths. A text with a stray byte checks the UTF-8 repair. Each test
 * builds its own map, so the tests share no state.
 */
#include "libs/struct2map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace halyard {
namespace {

using Map = std::map<std::string, nlohmann::json>;

// A settings record like the server's App: one field is not serialised.
struct App {
  std::string Name = "halyard";
  int64_t Port = 20000;
  uint64_t Big = 18446744073709551615u;
  bool Debug = true;
  double Ratio = 0.5;
  std::vector<int> Ids = {1, 2};
  // Left out of to_json below, so the field test can check that neither spelling reaches the map.
  std::string Secret = "hidden";  // not serialised
};

// Keys are lower-case JSON names, not the member names; these six pairs are the six entries the
// field test counts.
void to_json(nlohmann::json& j, const App& a) {
  j = nlohmann::json{{"name", a.Name},   {"port", a.Port},   {"big", a.Big},
                     {"debug", a.Debug}, {"ratio", a.Ratio}, {"ids", a.Ids}};
}

struct Odd {
  double Value = 0;
  std::string Text;
};
void to_json(nlohmann::json& j, const Odd& o) { j = {{"value", o.Value}, {"text", o.Text}}; }

struct List {};
// Encodes as a top-level array, which the decoding refuses because only an object has fields to
// copy.
void to_json(nlohmann::json& j, const List&) { j = nlohmann::json::array({1, 2}); }

struct Nothing {};
// Encodes as null, the one non-object encoding that succeeds and leaves the target map untouched.
void to_json(nlohmann::json& j, const Nothing&) { j = nullptr; }

struct Throws {};
// Makes the encoding step itself throw, so Struct2Map's catch turns the exception text into the
// status message.
void to_json(nlohmann::json&, const Throws&) { throw std::runtime_error("cannot encode"); }

TEST(Struct2Map, NilTargetIsAnError) {
  EXPECT_EQ(Struct2Map(App{}, nullptr).message(), "o not nil");
}

TEST(Struct2Map, FieldsByJsonNameWithNumbersAsDoubles) {
  Map o;
  ASSERT_TRUE(Struct2Map(App{}, &o).ok());
  EXPECT_EQ(o.size(), 6u);
  EXPECT_EQ(o.count("Secret") + o.count("secret"), 0u) << "fields not serialised are absent";
  EXPECT_EQ(o["name"], "halyard");
  EXPECT_TRUE(o["port"].is_number_float());
  EXPECT_EQ(o["port"].get<double>(), 20000.0);
  EXPECT_TRUE(o["big"].is_number_float());
  // The uint64 maximum has no exact double, and 18446744073709551615.0 rounds to the same nearest
  // double, 2^64, so the equality holds.
  EXPECT_EQ(o["big"].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE(o["debug"].is_boolean());
  EXPECT_EQ(o["ratio"].get<double>(), 0.5);
  ASSERT_TRUE(o["ids"].is_array());
  EXPECT_TRUE(o["ids"][0].is_number_float()) << "nested numbers are doubles too";
  EXPECT_EQ(o["ids"][1].get<double>(), 2.0);
}

TEST(Struct2Map, ExistingEntriesStayUnlessOverwritten) {
  Map o = {{"name", "old"}, {"keep", "me"}};
  ASSERT_TRUE(Struct2Map(App{}, &o).ok());
  EXPECT_EQ(o["name"], "halyard");
  EXPECT_EQ(o["keep"], "me");
}

TEST(Struct2Map, NullLeavesTheMapAlone) {
  Map o = {{"keep", 1.0}};
  EXPECT_TRUE(Struct2Map(Nothing{}, &o).ok());
  EXPECT_EQ(o.size(), 1u);
}

TEST(Struct2Map, ErrorsOfEncodingAndDecoding) {
  Map o = {{"keep", 1.0}};
  EXPECT_EQ(Struct2Map(List{}, &o).message(),
            "json: cannot unmarshal array into a map of text to values");
  EXPECT_EQ(Struct2Map(Throws{}, &o).message(), "cannot encode");
  // NaN and -Inf encode without trouble but fail in DecodeJsonInto, which rejects non-finite
  // numbers.
  EXPECT_EQ(Struct2Map(Odd{std::nan(""), ""}, &o).message(), "json: unsupported value: NaN");
  EXPECT_EQ(Struct2Map(Odd{-std::numeric_limits<double>::infinity(), ""}, &o).message(),
            "json: unsupported value: -Inf");
  EXPECT_EQ(o.size(), 1u) << "a failed conversion changes nothing";
}

TEST(Struct2Map, InvalidUtf8BecomesReplacementCharacter) {
  Map o;
  // Split before "b" because a hex escape swallows the hex digits after it, so the byte and the
  // letter must be separate literals.
  const std::string invalid = std::string("a\xff") + "b";
  const std::string replaced = std::string("a\xef\xbf\xbd") + "b";  // U+FFFD
  ASSERT_TRUE(Struct2Map(Odd{1, invalid}, &o).ok());
  EXPECT_EQ(o["text"], replaced);
}

}  // namespace
}  // namespace halyard
