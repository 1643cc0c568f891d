/*
 * Feeds LineFramer with chunks as a socket might deliver them and compares the lines that come
 * out. Append takes a chunk, NextLine gives complete lines until none is left, and Overflowed
 * reports a line longer than MAX_LINE_BYTES. The framer leaves a carriage return on its line,
 * which Trim can remove.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LineFramer.h"

namespace {

// Takes out the complete lines after each chunk, so a split line appears with the chunk that
// brings its line feed. The caller owns the framer and can feed it again with its state kept.
std::vector<std::string> Feed(LineFramer& framer, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    framer.Append(chunk.data(), chunk.size());
    while (auto line = framer.NextLine()) lines.push_back(*line);
  }
  return lines;
}

TEST(Trim, RemovesEveryWhitespaceKindAtBothEnds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"{\"a\":1}", "{\"a\":1}"},
      {"  __BEAT__ 7 \r", "__BEAT__ 7"},
      {"\v\fx y\t", "x y"},
      {"a\r", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << "input [" << c.in << "]";
}

TEST(LineFramer, SplitsSegmentsIntoLines) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"two in one segment", {"a\nb\n"}, {"a", "b"}},
      {"one split over three", {"{\"sam", "plerate\":", "\"96k\"}\n"}, {"{\"samplerate\":\"96k\"}"}},
      {"CR LF kept for trimming", {"x\r\n"}, {"x\r"}},
      {"blank lines are lines", {"\n\n  \n"}, {"", "", "  "}},
      {"tail without line end stays", {"a\nrest"}, {"a"}},
  };
  for (const auto& c : cases) {
    LineFramer framer;
    EXPECT_EQ(Feed(framer, c.chunks), c.lines) << c.name;
    EXPECT_FALSE(framer.Overflowed()) << c.name;
  }
}

TEST(LineFramer, AcceptsTheLongestLineAndStopsAtOneByteMore) {
  LineFramer atLimit;
  const std::string longest(MAX_LINE_BYTES, 'x');
  // The line feed does not count towards the limit: it arrives alone after MAX_LINE_BYTES
  // characters, and the line is still given out.
  auto lines = Feed(atLimit, {longest.substr(0, 1000), longest.substr(1000), "\nnext\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), MAX_LINE_BYTES);
  EXPECT_EQ(lines[1], "next");

  LineFramer beyond;
  const std::string tooLong(MAX_LINE_BYTES + 1, 'y');
  EXPECT_TRUE(Feed(beyond, {tooLong}).empty());
  EXPECT_TRUE(beyond.Overflowed());
  EXPECT_TRUE(Feed(beyond, {"\nok\n"}).empty()) << "nothing is served after an overflow";

  LineFramer wholeInOneSegment;
  // Here the line feed comes in the same chunk, so the length has to be checked even when the line
  // is already complete.
  EXPECT_TRUE(Feed(wholeInOneSegment, {std::string(70000, 'z') + "\n"}).empty());
  EXPECT_TRUE(wholeInOneSegment.Overflowed());
}

}  // namespace
