/*
 * Pins the exact bytes of serialized JSON, where SerializeLine adds a line feed and SerializeJson
 * does not.
 */
#include <gtest/gtest.h>

#include "JsonLine.h"

namespace {

TEST(JsonLine, CompactSortedAndUtf8Unescaped) {
  nlohmann::json value = {{"zeta", 1}, {"Alpha", "Grüße"}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(SerializeLine(value), "{\"Alpha\":\"Grüße\",\"alpha\":{\"a\":null,\"b\":true},\"zeta\":1}\n");
}

TEST(JsonLine, InvalidUtf8IsReplacedNotThrown) {
  // 0x28 cannot continue the sequence that 0xC3 opens, so only 0xC3 is replaced and the
  // parenthesis stays.
  nlohmann::json value = {{"message", std::string("bad \xC3\x28 and \xFF end")}};
  EXPECT_EQ(SerializeJson(value), "{\"message\":\"bad \xEF\xBF\xBD( and \xEF\xBF\xBD end\"}");
}

}  // namespace
