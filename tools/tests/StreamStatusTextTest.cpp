// The receive-stream table as people read it: active entries only, groups in
// dotted form, session names from the network shown safely.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StreamStatusText.h"

namespace {

using kemvo::peers::ActiveStreamLines;
using Lines = std::vector<std::string>;

void SetEntry(wendrix::StreamStatus& table, int entry, std::uint32_t group, std::uint32_t channels,
              const char* name) {
  table.GroupAddress[entry] = group;
  table.Channels[entry] = channels;
  std::strncpy(table.SessionName[entry], name, wendrix::STREAM_SESSION_NAME_SIZE - 1);
}

TEST(StreamStatusText, ShowsOnlyEntriesWithAGroupInEntryOrder) {
  wendrix::StreamStatus table{};
  EXPECT_EQ(ActiveStreamLines(table), Lines{});
  SetEntry(table, 3, 0xEF450115, 16, "Stage box B");
  SetEntry(table, 0, 0xEF450114, 8, "Stage box A");
  SetEntry(table, 1, 0, 8, "Gone");  // a name left behind without a group is no stream
  SetEntry(table, 5, 0xE0000001, 2, "");
  EXPECT_EQ(ActiveStreamLines(table), (Lines{"stream 0: 239.69.1.20, 8 channels, \"Stage box A\"",
                                             "stream 3: 239.69.1.21, 16 channels, \"Stage box B\"",
                                             "stream 5: 224.0.0.1, 2 channels, \"\""}));
}

TEST(StreamStatusText, SessionNamesAreShownSafely) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"terminal escape", "\x1b[2J\x1b]0;x\a", "?[2J?]0;x?"},
      {"line breaks", "one\r\ntwo", "one??two"},
      {"end of an SDP line", "Stage box\r", "Stage box"},
      {"bytes above ASCII", "Kl\xc3\xa4ng", "Kl??ng"},
      {"quotes stay", "say \"hi\"", "say \"hi\""},
  };
  for (const Case& c : cases) {
    wendrix::StreamStatus table{};
    SetEntry(table, 0, 0xEF450114, 8, c.name.c_str());
    EXPECT_EQ(ActiveStreamLines(table), Lines{"stream 0: 239.69.1.20, 8 channels, \"" + c.shown + "\""})
        << c.what;
  }
}

// A name that fills its whole field without a NUL ends at the field: nothing
// of the next entry's name is read into it.
TEST(StreamStatusText, NameWithoutTerminatorEndsAtItsField) {
  wendrix::StreamStatus table{};
  table.GroupAddress[0] = 0xEF450114;
  table.Channels[0] = 8;
  std::memset(table.SessionName[0], 'a', wendrix::STREAM_SESSION_NAME_SIZE);
  std::memset(table.SessionName[1], 'b', wendrix::STREAM_SESSION_NAME_SIZE);
  const Lines lines = ActiveStreamLines(table);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "stream 0: 239.69.1.20, 8 channels, \"" +
                          std::string(wendrix::STREAM_SESSION_NAME_SIZE, 'a') + "\"");
}

}  // namespace
