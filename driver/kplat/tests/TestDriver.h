#pragma once
// A small framework driver with a control device, written against the kernel
// layer the way Wendrix uses it, whose control codes exercise the model's
// request rules.

#include <atomic>

#include "kplat/Kernel.h"

namespace kplat::testing {

enum TestCode : ULONG {
  CODE_ECHO = 0x222000,       // copies the input to the output, information = input length
  CODE_REPLY = 0x222004,      // input {status, information, fill byte}: fills the output, completes with both
  CODE_PEEK = 0x222008,       // output = the whole system buffer as the driver sees it
  CODE_PARK = 0x22200C,       // parks the request in the manual queue
  CODE_RELEASE = 0x222010,    // completes the oldest parked request with success
  CODE_PURGE = 0x22202C,      // purges the manual queue, then starts it again unless the input byte is 0
  CODE_WHO = 0x222018,        // output {requestor process id, administrator}
  CODE_TWICE = 0x22201C,      // completes twice
  CODE_NEVER = 0x222020,      // never completes
  CODE_SET_EVENT = 0x222014,  // input: a 64-bit event handle of the caller, set through a reference (the
                              // receive-event code)
  CODE_BLOCK = 0x222028,      // waits until the test releases every blocked request
  CODE_DELETE = 0x222030,     // deletes the manual queue, as an unbound binding's status queue goes
  CODE_TAKE = 0x222034,       // takes the oldest parked request out of the manual queue and holds it
  CODE_GIVE = 0x222038,       // completes the held request with success
};

struct TestDriverState {
  std::atomic<int> creates{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> closes{0};
  std::atomic<int> unloads{0};
  std::atomic<int> blocked{0};
  std::atomic<int> maxBlocked{0};
  std::atomic<ULONG_PTR> cleanupProcessId{0};
  std::atomic<int> requestsAfterClose{0};  // control requests that reached a closed file
  KEVENT release{};
};
extern TestDriverState g_testDriver;

DRIVER_INITIALIZE TestDriverEntry;

}  // namespace kplat::testing
