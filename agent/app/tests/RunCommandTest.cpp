// Behaviour that holds for both interpreters: "exit N" means the same to cmd.exe and sh.
#include <gtest/gtest.h>

#include <string>

#include "RunCommand.h"

namespace kemvo {
namespace {

TEST(RunCommand, TrueOnlyForExitCodeZero) {
  struct Case {
    const char* command;
    bool expected;
  };
  const Case cases[] = {
      {"exit 0", true}, {"exit 1", false}, {"exit 3", false}, {"exit 255", false}, {"exit 0 && exit 7", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommand(c.command), c.expected) << c.command;
  }
}

TEST(RunCommand, MissingProgramIsAFailure) { EXPECT_FALSE(RunCommand("kemvo-no-such-program-7f3a")); }

// Builds "exit 0" padded with blanks so that the whole interpreter line is `length` characters.
std::string ExitZeroWithLineLength(std::size_t length) {
  const std::size_t base = InterpreterCommandLine("exit 0").size();
  return "exit 0" + std::string(length - base, ' ');
}

TEST(RunCommand, LongestLineRunsAndOneMoreIsRefusedNotCut) {
  const std::string fits = ExitZeroWithLineLength(MAX_COMMAND_LINE_LENGTH);
  ASSERT_EQ(InterpreterCommandLine(fits).size(), 2047u);
  EXPECT_TRUE(RunCommand(fits));
  // Cut or whole, this line would exit 0; false shows it never ran.
  EXPECT_FALSE(RunCommand(ExitZeroWithLineLength(MAX_COMMAND_LINE_LENGTH + 1)));
  EXPECT_FALSE(RunCommand("exit 0" + std::string(5000, ' ')));
}

TEST(RunCommand, NulInsideTheCommandIsRefusedNotCut) {
  EXPECT_FALSE(RunCommand(std::string("exit 0\0 & exit 1", 16)));
}

}  // namespace
}  // namespace kemvo
