#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/Process.h"
#include "platform/SyncObjects.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

using namespace platform;

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

TEST(Process, OwnPathsAndId) {
  const auto executable = ExecutablePath();
  ASSERT_TRUE(executable);
  EXPECT_NE(executable->find("platform_tests"), std::string::npos) << *executable;
  static const int inThisModule = 0;
  EXPECT_EQ(ModulePath(&inThisModule), executable);
  EXPECT_NE(CurrentProcessId(), 0u);
}

TEST(Process, StartedProgramRuns) {
  platform::testing::ScopedTestRoot root;
  const std::string eventName = root.UniqueName("Local\\KemvoTestStarted");
  OwnedHandle started(CreateOrOpenEvent(eventName, EventReset::Manual, false).handle);
  ASSERT_TRUE(started);
  SetEnvironment("KEMVO_PEER_STARTED_EVENT", eventName);
  const StartResult result =
      StartProgram(platform::testing::ProgramBesideTest("platform_test_peer"), ShowMode::ShowNoActivate);
  EXPECT_TRUE(result.started) << result.code;
  EXPECT_EQ(WaitForObject(started.Get(), 20000), WaitStatus::Signaled);
}

TEST(Process, MissingProgramIsReported) {
  const StartResult result =
      StartProgram(platform::testing::ProgramBesideTest("no_such_program_here"), ShowMode::Show);
  EXPECT_FALSE(result.started);
#ifdef _WIN32
  EXPECT_LE(result.code, 32);
#else
  EXPECT_EQ(result.code, ENOENT);
#endif
}

#ifndef _WIN32
// A started program gets none of the caller's descriptors, as a program
// started from the shell on Windows gets none of its handles: here a pipe's
// write end, which the caller then sees closed although the program lingers.
TEST(Process, StartedProgramInheritsNoDescriptor) {
  platform::testing::ScopedTestRoot root;
  const std::string script = std::string(std::getenv("KEMVO_ROOT")) + "/linger.sh";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 5\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);  // inheritable, as a caller's descriptor may be
  const StartResult result = StartProgram(script, ShowMode::ShowNoActivate);
  ::close(pipeEnds[1]);
  EXPECT_TRUE(result.started) << result.code;
  pollfd end{pipeEnds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&end, 1, 2000), 1);
  EXPECT_TRUE(end.revents & POLLHUP) << "the lingering program holds the caller's pipe";
  ::close(pipeEnds[0]);
}
#endif

// Refused or granted, asking never harms the thread; a joined task gives the
// thread back its scheduling when it is left.
TEST(Process, RealTimeRequestsAreBestEffort) {
  std::thread audio([] {
#ifndef _WIN32
    int policyBefore = 0;
    sched_param before{};
    pthread_getschedparam(pthread_self(), &policyBefore, &before);
#endif
    {
      ProAudioTask task;
      if (task.joined()) RaiseThreadToTimeCritical();
    }
#ifndef _WIN32
    int policyAfter = 0;
    sched_param after{};
    pthread_getschedparam(pthread_self(), &policyAfter, &after);
    EXPECT_EQ(policyAfter, policyBefore);
#endif
  });
  audio.join();
}

}  // namespace
