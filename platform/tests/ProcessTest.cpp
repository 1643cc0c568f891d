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
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "TestFiles.h"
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

// A started program begins as one started from the shell on Windows does, not
// as a copy of its caller: here an audio thread with real-time scheduling, a
// blocked signal and an ignored one.
TEST(Process, StartedProgramBeginsWithDefaultSignalsNormalSchedulingAndNullStandardFiles) {
  platform::testing::ScopedTestRoot root;
  const std::string folder = std::getenv("KEMVO_ROOT");
  const std::string script = folder + "/probe.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "grep -E '^Sig(Blk|Ign):' /proc/self/status > " << folder << "/report\n"
                        << "files=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                        << "echo \"$files\" >> " << folder << "/report\n"
                        << "cut -d' ' -f41 /proc/self/stat >> " << folder << "/report\n"
                        << "mv " << folder << "/report " << folder << "/done\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  StartResult result;
  std::thread audio([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    sched_param realTime{};
    realTime.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);  // refused without the right: fine
    result = StartProgram(script, ShowMode::ShowNoActivate);
  });
  audio.join();
  ::sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(result.started) << result.code;
  std::string report;
  for (int waited = 0; waited < 10000 && report.empty(); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report = platform::testing::ReadBytes(folder + "/done");
  }
  EXPECT_EQ(report,
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
            "/dev/null\n/dev/null\n/dev/null\n"
            "0\n")
      << "signals blocked and ignored, standard files, scheduling policy";
}

// The program's path comes from the system, not from argv[0] (relative here,
// and wrong after the chdir the peer makes); once its file was removed or
// replaced there is no path, never one ending in " (deleted)".
TEST(Process, OwnPathAfterARelativeStartAndAfterItsFileWentAway) {
  platform::testing::ScopedTestRoot root;
  const std::string folder = std::getenv("KEMVO_ROOT");
  const std::string copy = folder + "/peer";
  const std::string report = folder + "/paths";
  for (const char* what : {"keep", "remove", "replace"}) {
    SCOPED_TRACE(what);
    {
      std::ifstream in(platform::testing::ProgramBesideTest("platform_test_peer"), std::ios::binary);
      std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::chdir(folder.c_str()) == 0)
        ::execl("./peer", "./peer", "report-paths", what, report.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string expected = std::string(what) == "keep" ? copy + "\n" + copy + "\n" : "none\nnone\n";
    EXPECT_EQ(platform::testing::ReadBytes(report), expected) << "ExecutablePath, then ModulePath";
  }
}

// Where close_range is missing (an older kernel, or a filter that refuses it)
// the descriptors are still kept from the program.
TEST(Process, StartedProgramInheritsNoDescriptorWithoutCloseRange) {
  platform::testing::ScopedTestRoot root;
  const std::string script = std::string(std::getenv("KEMVO_ROOT")) + "/linger.sh";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 5\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  platform::testing::ChildProcess starter("platform_test_peer", {"start-without-close-range", script});
  const std::optional<int> exit = starter.Wait(20000);
  if (exit == 77) GTEST_SKIP() << "system call filters are refused here";
  EXPECT_EQ(exit, 0) << "1: the start failed; 2: the program holds the caller's pipe";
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
