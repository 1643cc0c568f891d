#pragma once
// Processes, object references and handles. A control request runs in the
// requesting process; work items, NDIS callbacks and driver entry run in the
// system process. Handles are looked up in the current process's table.

#include "kplat/Base.h"
#include "kplat/Event.h"

namespace kplat {

struct EPROCESS;
using PEPROCESS = EPROCESS*;

PEPROCESS PsGetCurrentProcess();
HANDLE PsGetProcessId(PEPROCESS process);

// Attaches the current thread to another process's address space (at most
// APC_LEVEL), so that its user mappings can be made or undone there.
struct KAPC_STATE {
  PEPROCESS SavedProcess;
};
void KeStackAttachProcess(PEPROCESS process, KAPC_STATE* apcState);
void KeUnstackDetachProcess(KAPC_STATE* apcState);

// References on processes and on objects taken by handle.
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);

using ACCESS_MASK = ULONG;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE ExEventObjectType;

// Takes a reference on the object behind a handle of the current process.
// With UserMode the handle's granted access must include desiredAccess.
// Fails with STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or
// STATUS_ACCESS_DENIED; an event object is a KEVENT.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, void** object, void* handleInformation);

// Whether the process runs with administrator rights (SeTokenIsAdmin on its token).
bool SeTokenIsAdmin(PEPROCESS process);

// Process creation and exit notification. At exit createInfo is nullptr and
// the routine runs in the exiting process, before its handles are closed and
// its address space goes away.
struct PS_CREATE_NOTIFY_INFO {
  SIZE_T Size;
};
using PCREATE_PROCESS_NOTIFY_ROUTINE_EX = void (*)(PEPROCESS process, HANDLE processId,
                                                   PS_CREATE_NOTIFY_INFO* createInfo);
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine, bool remove);

}  // namespace kplat
