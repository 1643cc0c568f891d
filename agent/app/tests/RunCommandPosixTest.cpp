// The Linux stand-in: /bin/sh started in "/" without the caller's descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "RunCommand.h"
#include "ServiceStart.h"

namespace kemvo {
namespace {

namespace fs = std::filesystem;

class RunCommandPosix : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kemvo-runcommand-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    previous_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  fs::path folder_;
  fs::path previous_;
};

TEST_F(RunCommandPosix, WaitsForTheCommandToFinish) {
  const fs::path marker = folder_ / "done";
  EXPECT_TRUE(RunCommand("sleep 0.2; echo done > '" + marker.string() + "'"));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RunCommandPosix, StartsInTheRootFolderNotTheCallers) {
  fs::current_path(folder_);
  std::ofstream(folder_ / "here").put('x');
  EXPECT_TRUE(RunCommand("test \"$(pwd -P)\" = / && test ! -e here"));
}

TEST_F(RunCommandPosix, InheritedDescriptorIsNotOpenInTheChild) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  const std::string writeEnd = std::to_string(fds[1]);
  // The probe itself is sound: the standard descriptors are visible to it.
  EXPECT_TRUE(RunCommand("test -e /proc/$$/fd/1"));
  EXPECT_TRUE(RunCommand("test ! -e /proc/$$/fd/" + writeEnd + " && test ! -e /proc/$$/fd/" +
                         std::to_string(fds[0])));

  // A child that outlives the call must not hold the pipe open: once our own write
  // end is closed, the reader sees the end at once.
  EXPECT_TRUE(RunCommand("sleep 3 </dev/null >/dev/null 2>&1 &"));
  close(fds[1]);
  pollfd reader{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&reader, 1, 2000), 1) << "a lingering child still holds the pipe";
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0);
  close(fds[0]);
}

TEST_F(RunCommandPosix, KilledCommandIsAFailure) { EXPECT_FALSE(RunCommand("kill -9 $$")); }

TEST_F(RunCommandPosix, CommandTextReachesTheShellAsOneArgument) {
  const fs::path marker = folder_ / "a b;c";
  EXPECT_TRUE(RunCommand("echo x > '" + marker.string() + "'"));
  EXPECT_TRUE(fs::exists(marker));
}

// The service-start line runs the stand-in service beside the calling module when it
// is there, else the one on PATH; a folder name cannot inject shell text.
TEST_F(RunCommandPosix, ServiceStartLineTakesTheHostBesideTheModuleQuoted) {
  const fs::path odd = folder_ / "it's $(touch pwned); x";
  fs::create_directories(odd);
  EXPECT_EQ(ServiceStartCommandIn(odd.string()), "wendrix-host --start") << "no host there yet";

  const fs::path host = odd / "wendrix-host";
  const fs::path marker = folder_ / "ran";
  std::ofstream(host) << "#!/bin/sh\n[ \"$1\" = --start ] && [ $# -eq 1 ] && touch '" << marker.string() << "'\n";
  fs::permissions(host, fs::perms::owner_all);
  const std::string line = ServiceStartCommandIn(odd.string());
  EXPECT_TRUE(RunCommand(line)) << line;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists("/pwned"));
  EXPECT_FALSE(fs::exists(folder_ / "pwned"));

  EXPECT_EQ(ServiceStartCommandIn(""), "wendrix-host --start");
}

}  // namespace
}  // namespace kemvo
