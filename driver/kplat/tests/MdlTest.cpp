/*
 * Checks the modelled kernel's rules for MDLs, user-mode mappings of pool memory, process exit
 * callbacks and event handles. A Session opens each test, and the processes declared after it are
 * destroyed before it; one death test reverses that order on purpose. Ring supplies shareable pool
 * with a built MDL, and UserProcess::Run executes a lambda as the given process, so a mapping made
 * in one Run has to be undone in that same process. The death tests play a whole misuse through in
 * a child process and match the message it dies with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "kplat/model/Session.h"
#include "kplat/model/User.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Session;
using model::UserProcess;

constexpr ULONG kRingTag = PoolTag("LGxR");

// A shareable ring and an MDL over it, as the driver maps its rings.
struct Ring {
  // The order matters: the MDL needs the address of the allocation, and it has to be built before
  // Map can use it. The size is narrowed to ULONG for the MDL, so it must fit in 32 bits.
  explicit Ring(SIZE_T size) : bytes(size) {
    memory = static_cast<std::uint8_t*>(PoolAlloc(size, kRingTag, POOL_FLAG_USER_SHAREABLE));
    mdl = IoAllocateMdl(memory, static_cast<ULONG>(size), false, false, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
  }
  // There is no destructor, so a test that runs to its end calls this itself, after the mapping is
  // undone. The MDL goes first, while the memory it describes still exists.
  void Free() {
    IoFreeMdl(mdl);
    PoolFree(memory, kRingTag);
  }
  // Maps into whichever process is current, so call it inside UserProcess::Run and below
  // DISPATCH_LEVEL. On failure it returns null and the reason is in code.
  void* Map(NTSTATUS* code) {
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, false, NormalPagePriority, code);
  }
  SIZE_T bytes;
  std::uint8_t* memory;
  MDL* mdl;
};

TEST(Mdl, CapacityFollowsTheSpanOfTheAllocation) {
  Session session;
  auto* page = static_cast<char*>(PoolAlloc(3 * PAGE_SIZE, kRingTag, POOL_FLAG_USER_SHAREABLE));
  // Allocated at the last byte of a page, 1500 bytes span two pages: room for any 1500-byte block.
  MDL* mdl = IoAllocateMdl(page + PAGE_SIZE - 1, 1500, false, false, nullptr);
  // The start offset 4095 plus 1500 bytes reaches 5595, which is past one 4096-byte page but
  // within two.
  EXPECT_EQ(mdl->Pages, 2u);
  // Describes a different block with the same MDL. Offset 3000 plus 1500 bytes is 4500, so this
  // block also crosses into a second page and uses the full capacity.
  MmInitializeMdl(mdl, page + PAGE_SIZE + 3000, 1500);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), page + PAGE_SIZE + 3000);
  EXPECT_EQ(MmGetMdlByteOffset(mdl), 3000u);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 1500u);
  IoFreeMdl(mdl);
  PoolFree(page, kRingTag);
}

TEST(MdlDeathTest, DescribingMorePagesThanAllocatedFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 auto* page =
                     static_cast<char*>(PoolAlloc(2 * PAGE_SIZE, kRingTag, POOL_FLAG_USER_SHAREABLE));
                 MDL* mdl = IoAllocateMdl(page, 1500, false, false, nullptr);
                 // The MDL was sized for 1500 bytes from the start of a page, which is one page.
                 // The new block has 100 bytes in the first page and 1400 in the second, so it
                 // needs two.
                 MmInitializeMdl(mdl, page + PAGE_SIZE - 100, 1500);
               }()),
               "MDL used beyond its pages: describing 1500 bytes over 2 pages with an MDL of 1");
}

TEST(MdlDeathTest, ByteCountRaisedBeyondWhatWasBuiltFails) {
  EXPECT_DEATH(
      ([&] {
        Session session;
        auto* buffer = static_cast<char*>(PoolAlloc(1500, kRingTag));
        MDL* mdl = NdisAllocateMdl(nullptr, buffer, 54);
        // Writing the field directly bypasses MmInitializeMdl, so the mismatch with the 54 bytes
        // built comes to light only when the address is next asked for.
        mdl->ByteCount = 1500;
        MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
      }()),
      "MDL used beyond its pages \\(MmGetSystemAddressForMdlSafe\\): 1500 bytes described, 54 built");
}

TEST(UserMapping, SecondMappingShowsTheSameBytesAtAnotherAddress) {
  Session session;
  UserProcess host("host.exe");
  // This is 360192 bytes, or 88 pages with the last one partly used, so the checks on the last
  // byte below reach the far end of a long mapping.
  Ring ring(5000 * 72 + 192);
  std::memcpy(ring.memory + 192, "slot0", 5);
  std::uint8_t* user = nullptr;
  host.Run([&] {
    NTSTATUS code = STATUS_SUCCESS;
    user = static_cast<std::uint8_t*>(ring.Map(&code));
    EXPECT_EQ(code, STATUS_SUCCESS);
  });
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user, ring.memory);
  EXPECT_EQ(std::memcmp(user + 192, "slot0", 5), 0);
  user[ring.bytes - 1] = 0x5A;  // the user's writes reach the driver's view
  EXPECT_EQ(ring.memory[ring.bytes - 1], 0x5A);
  EXPECT_TRUE(host.IsMapped(user, ring.bytes));
  // The unmapping runs in the host, which owns the mapping, and comes before ring.Free() because
  // mapped pool may not be freed.
  host.Run([&] { MmUnmapLockedPages(user, ring.mdl); });
  EXPECT_EQ(host.MappingCount(), 0u);
  ring.Free();
}

TEST(UserMapping, InjectedFailureReportsTheExceptionCode) {
  Session session;
  UserProcess host("host.exe");
  Ring ring(192);
  // Arms a failure for the mapping that follows. The code starts as STATUS_SUCCESS below, so the
  // expected value can only have come from Map.
  model::FailNextUserMapping(wendrix::STATUS_ACCESS_VIOLATION);
  host.Run([&] {
    NTSTATUS code = STATUS_SUCCESS;
    EXPECT_EQ(ring.Map(&code), nullptr);
    EXPECT_EQ(code, wendrix::STATUS_ACCESS_VIOLATION);
  });
  EXPECT_EQ(host.MappingCount(), 0u);
  ring.Free();
}

TEST(UserMapping, AttachingReachesTheMappingProcess) {
  Session session;
  UserProcess first("first.exe");
  UserProcess second("second.exe");
  Ring ring(PAGE_SIZE);
  void* user = nullptr;
  first.Run([&] {
    NTSTATUS code;
    user = ring.Map(&code);
  });
  second.Run([&] {
    KAPC_STATE state;
    // Inside second.Run the current process is second. Attaching makes first current, so the
    // unmapping happens where the mapping was made; detaching then restores second, as the last
    // check confirms.
    KeStackAttachProcess(first.Kernel(), &state);
    MmUnmapLockedPages(user, ring.mdl);
    KeUnstackDetachProcess(&state);
    EXPECT_EQ(PsGetCurrentProcess(), second.Kernel());
  });
  ring.Free();
}

TEST(UserMappingDeathTest, UndoingAMappingInAnotherProcessFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 UserProcess first("first.exe");
                 UserProcess second("second.exe");
                 Ring ring(PAGE_SIZE);
                 void* user = nullptr;
                 first.Run([&] {
                   NTSTATUS code;
                   user = ring.Map(&code);
                 });
                 // The same steps as in the test above but without attaching, so the unmapping
                 // runs with second as the current process.
                 second.Run([&] { MmUnmapLockedPages(user, ring.mdl); });
               }()),
               "user mapping undone in another process: mapped in process [0-9]+ \\(first.exe\\), unmapped "
               "in process [0-9]+ "
               "\\(second.exe\\)");
}

TEST(UserMappingDeathTest, FreeingMappedMemoryFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 UserProcess host("host.exe");
                 Ring ring(PAGE_SIZE);
                 host.Run([&] {
                   NTSTATUS code;
                   ring.Map(&code);
                 });
                 // Frees the pool directly while the host still has its view of it; ring.Free()
                 // would release the MDL first.
                 PoolFree(ring.memory, kRingTag);
               }()),
               "pool memory freed while it is still mapped into process [0-9]+ \\(host.exe\\)");
}

TEST(UserMappingDeathTest, MappingAtDispatchFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 UserProcess host("host.exe");
                 Ring ring(PAGE_SIZE);
                 host.Run([&] {
                   // Raised only around the mapping, so the ring and the process are still set up
                   // at PASSIVE_LEVEL.
                   model::AtDispatch dispatch;
                   NTSTATUS code;
                   ring.Map(&code);
                 });
               }()),
               "user mapping at DISPATCH_LEVEL");
}

TEST(UserMappingDeathTest, MappingPoolThatIsNotShareableFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 UserProcess host("host.exe");
                 // Without the flag the allocation and the MDL are still accepted; the rule is
                 // enforced when the pages are mapped for UserMode.
                 void* memory = PoolAlloc(PAGE_SIZE, kRingTag);
                 MDL* mdl = IoAllocateMdl(memory, PAGE_SIZE, false, false, nullptr);
                 MmBuildMdlForNonPagedPool(mdl);
                 host.Run([&] {
                   NTSTATUS code;
                   MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, false, NormalPagePriority,
                                                &code);
                 });
               }()),
               "not allocated with POOL_FLAG_USER_SHAREABLE");
}

TEST(UserMappingDeathTest, ExitWithAMappingLeftFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 UserProcess host("host.exe");
                 Ring ring(PAGE_SIZE);
                 host.Run([&] {
                   NTSTATUS code;
                   ring.Map(&code);
                 });
                 host.Exit();
               }()),
               "exited with 1 user mapping\\(s\\) of locked pages still in place");
}

// The exit notification runs in the exiting process, where its mapping can be undone.
Ring* g_ring = nullptr;
// Null means that there is no mapping to undo. These are globals because the notify routine
// receives no context pointer.
void* g_user = nullptr;
int g_exits = 0;
// A non-null createInfo announces a new process and null an exiting one, so creations are skipped.
// Clearing g_user afterwards keeps a later exit from undoing the same mapping twice.
void OnProcess(PEPROCESS, HANDLE, PS_CREATE_NOTIFY_INFO* createInfo) {
  if (createInfo != nullptr || g_user == nullptr) return;
  ++g_exits;
  MmUnmapLockedPages(g_user, g_ring->mdl);
  g_user = nullptr;
}

TEST(ProcessNotify, ExitCallbackUndoesTheMappingInTheExitingProcess) {
  Session session;
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(OnProcess, false), STATUS_SUCCESS);
  Ring ring(PAGE_SIZE);
  g_ring = &ring;
  {
    // The inner scope destroys the host while the callback is still registered and the ring still
    // exists. That exit triggers OnProcess, which leaves no mapping behind by the time ring.Free()
    // runs.
    UserProcess host("host.exe");
    host.Run([&] {
      NTSTATUS code;
      g_user = ring.Map(&code);
    });
  }
  EXPECT_EQ(g_exits, 1);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(OnProcess, true), STATUS_SUCCESS);
  ring.Free();
}

TEST(Handles, EventIsReferencedByItsHandleInTheCallingProcessOnly) {
  Session session;
  UserProcess host("host.exe");
  UserProcess other("other.exe");
  model::Handle event = 0, weak = 0;
  host.CreateEvent(false, false, &event);
  // Granted SYNCHRONIZE alone, so the request for EVENT_MODIFY_STATE below is refused although the
  // handle itself is valid.
  host.CreateEvent(false, false, &weak, SYNCHRONIZE);
  EXPECT_GT(event, 0xFFFFFFFFu);  // 64-bit handle values
  host.Run([&] {
    void* object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(event), EVENT_MODIFY_STATE,
                                        ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(weak), EVENT_MODIFY_STATE, ExEventObjectType,
                                        UserMode, &object, nullptr),
              wendrix::STATUS_ACCESS_DENIED);
    host.Close(event);  // the driver's reference keeps the event alive
    KeSetEvent(static_cast<KEVENT*>(object), 1, false);
    ObDereferenceObject(object);
  });
  // Handle values belong to one process: what is merely denied in the host is not a handle at all
  // here.
  other.Run([&] {
    void* object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(weak), EVENT_MODIFY_STATE, ExEventObjectType,
                                        UserMode, &object, nullptr),
              wendrix::STATUS_INVALID_HANDLE);
  });
}

TEST(Handles, UserWaitSeesTheDriversSet) {
  Session session;
  UserProcess host("host.exe");
  model::Handle event = 0;
  host.CreateEvent(false, false, &event);
  // Declared outside the lambda because the reference is used after Run returns, until
  // ObDereferenceObject gives it back.
  void* object = nullptr;
  host.Run([&] {
    ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(event), EVENT_MODIFY_STATE, ExEventObjectType,
                              UserMode, &object, nullptr);
  });
  EXPECT_EQ(host.WaitForEvent(event, 5), wendrix::STATUS_TIMEOUT);
  {
    // The scope ends before the next wait, so only KeSetEvent runs at DISPATCH_LEVEL.
    model::AtDispatch dispatch;
    KeSetEvent(static_cast<KEVENT*>(object), 1, false);
  }
  EXPECT_EQ(host.WaitForEvent(event, 5), STATUS_SUCCESS);
  EXPECT_EQ(host.WaitForEvent(event, 5), wendrix::STATUS_TIMEOUT);  // auto-reset
  ObDereferenceObject(object);
}

TEST(ProcessDeathTest, UserProcessOutlivingTheSessionFails) {
  EXPECT_DEATH(([&] {
                 // Declared before the session and therefore destroyed after it, while emplace
                 // delays the process's creation until the session exists.
                 std::optional<UserProcess> host;
                 Session session;
                 host.emplace("host.exe");
               }()),
               "process [0-9]+ \\(host.exe\\) outlives the session");
}

TEST(HandlesDeathTest, ReferenceLeftAtTeardownFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 UserProcess host("host.exe");
                 model::Handle event = 0;
                 host.CreateEvent(false, false, &event);
                 host.Run([&] {
                   void* object;
                   // The pointer is lost when the lambda ends and the reference is never given
                   // back. Destroying the host does not release it, so the session still counts
                   // one object at teardown.
                   ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(event), EVENT_MODIFY_STATE,
                                             ExEventObjectType, UserMode, &object, nullptr);
                 });
               }()),
               "1 object\\(s\\) still referenced by the driver at teardown");
}

}  // namespace
}  // namespace kplat
