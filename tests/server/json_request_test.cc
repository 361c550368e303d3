// The reader of the JSON API's request bodies: the two flat objects it
// takes, and everything else refused with a reason.
#include "internal/service/server/json_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using server::JsonObject;

// Checks the accepted form once for each thing a reader could get wrong: space around tokens, each
// kind of escape, empty strings and empty arrays.
TEST(JsonRequest, ReadsStringsAndArraysOfStrings) {
  const auto object = JsonObject::parse(
      " {\"token\" : \"a\\\"b\\\\c\\/\\n\\u00e9\\ud83d\\ude00\", \"addresses\":[\"x@y\", \"\"],"
      "\"empty\":[]}\n");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object->string("token"), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*object->array("addresses"), (std::vector<std::string>{"x@y", ""}));
  // An empty array is a pointer to an empty vector, so it stays distinct from a missing field,
  // which is nullptr.
  EXPECT_TRUE(object->array("empty")->empty());
  // A field of the other kind, or none, is not given as the kind asked.
  EXPECT_EQ(object->array("token"), nullptr);
  EXPECT_EQ(object->string("addresses"), nullptr);
  EXPECT_EQ(object->string("missing"), nullptr);
  EXPECT_TRUE(JsonObject::parse("{}").has_value());
}

TEST(JsonRequest, RefusesWhatTheTwoRequestsNeverHold) {
  std::string many = "{";
  // The <= makes one field more than the limit. The names f0, f1 and so on differ, so the body is
  // refused for its count and not as a field given twice.
  for (size_t i = 0; i <= server::kMaxJsonFields; ++i) {
    many += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":\"\"";
  }
  many += "}";
  std::string long_array = "{\"a\":[";
  // Again one past the limit, with empty strings as items.
  for (size_t i = 0; i <= server::kMaxJsonItems; ++i) long_array += i ? ",\"\"" : "\"\"";
  long_array += "]}";
  struct Case {
    std::string body, why;
  };
  // Each reason is a fragment to be found in the message, so the wording around it may change
  // without breaking a row.
  const std::vector<Case> cases = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"{\"a\":1}", "a string or an array of strings only"},
      {"{\"a\":true}", "a string or an array of strings only"},
      {"{\"a\":null}", "a string or an array of strings only"},
      {"{\"a\":{\"b\":\"c\"}}", "a string or an array of strings only"},
      {"{\"a\":[[\"b\"]]}", "strings only"},
      {"{\"a\":[\"b\",1]}", "strings only"},
      {"{\"a\":\"b\",\"a\":\"c\"}", "given twice"},
      {"{\"a\":\"b\"} x", "text after the object"},
      {"{\"a\":\"b\"", "does not end"},
      {"{\"a\" \"b\"}", "':'"},
      {"{a:\"b\"}", "a string was expected"},
      {"{\"a\":\"b\",}", "a string was expected"},
      {"{\"a\":\"\x01\"}", "control character"},
      {"{\"a\":\"\\x\"}", "bad escape"},
      {"{\"a\":\"\\u12\"}", "bad \\u escape"},
      {"{\"a\":\"\\ud83d\"}", "lone surrogate"},
      {"{\"a\":\"\\ude00\"}", "lone surrogate"},
      {"{\"a\":\"b", "does not end"},
      {many, "too many fields"},
      {long_array, "too many items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string why;
    EXPECT_FALSE(JsonObject::parse(c.body, &why).has_value());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
