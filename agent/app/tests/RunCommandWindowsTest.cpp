// The Windows runner: cmd.exe of the system directory, hidden, started in that
// directory, so that a "net.bat" in the caller's folder cannot take the place of net.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "RunCommand.h"
#include "ServiceStart.h"

namespace kemvo {
namespace {

namespace fs = std::filesystem;

std::string SystemDirectory() {
  char buffer[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(buffer, MAX_PATH);
  return std::string(buffer, length);
}

// The expected start of every line: the quoted full path of the interpreter and its switch.
std::string InterpreterPrefix() {
  std::string prefix("\"");
  prefix += SystemDirectory();
  prefix += "\\cmd.exe\" /c ";
  return prefix;
}

class RunCommandWindows : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("kemvo-runcommand-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder_);
    previous_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  // A batch file that leaves a marker when it runs.
  fs::path PlantBatch(const std::string& name) {
    const fs::path marker = folder_ / (name + ".ran");
    std::ofstream(folder_ / name) << "@echo planted> \"" << marker.string() << "\"\r\n@exit /b 0\r\n";
    return marker;
  }
  // The unsafe form, for contrast: the interpreter started in `cwd`.
  static DWORD RunInterpreterIn(const fs::path& cwd, const std::string& command) {
    std::string line = InterpreterPrefix() + command;
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.string().c_str(), &si,
                        &pi)) {
      return ~0u;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD exitCode = ~0u;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return exitCode;
  }
  fs::path folder_;
  fs::path previous_;
};

TEST_F(RunCommandWindows, NamesTheInterpreterOfTheSystemDirectoryByItsFullPath) {
  EXPECT_EQ(InterpreterCommandLine("net start Wendrix"), InterpreterPrefix() + "net start Wendrix");
}

TEST_F(RunCommandWindows, WaitsForTheCommandToFinish) {
  const fs::path marker = folder_ / "done";
  EXPECT_TRUE(RunCommand("echo done> \"" + marker.string() + "\""));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RunCommandWindows, PlantedBatchInTheCallersFolderDoesNotRun) {
  const fs::path netMarker = PlantBatch("net.bat");
  // The contrast: an interpreter started in this folder does run the planted file.
  ASSERT_EQ(RunInterpreterIn(folder_, "net.bat"), 0u);
  ASSERT_TRUE(fs::exists(netMarker));
  fs::remove(netMarker);

  fs::current_path(folder_);
  EXPECT_FALSE(RunCommand("net.bat"));
  RunCommand("net");
  RunCommand("net start Wendrix");
  EXPECT_FALSE(fs::exists(netMarker));
}

TEST_F(RunCommandWindows, StartsInTheSystemDirectory) {
  fs::current_path(folder_);
  EXPECT_TRUE(RunCommand("if /i \"%CD%\"==\"" + SystemDirectory() + "\" (exit 0) else (exit 1)"));
}

TEST(ServiceStart, WindowsStartsTheKernelService) { EXPECT_EQ(ServiceStartCommand(), "net start Wendrix"); }

}  // namespace
}  // namespace kemvo
