#pragma once
// NET_BUFFER_LIST / NET_BUFFER / MDL chains and their pools. A list belongs
// to the protocol until it is sent and again after its send completion; a
// received list belongs to the protocol until it is returned. Freeing a list
// or a pool while NDIS owns one of its lists is a fault the model reports.

#include "kplat/Mdl.h"
#include "kplat/NdisObject.h"

namespace kplat {

struct NET_BUFFER {
  NET_BUFFER* Next;
  MDL* CurrentMdl;
  ULONG CurrentMdlOffset;  // offset of the data in CurrentMdl
  ULONG DataLength;        // bytes of data from CurrentMdl + CurrentMdlOffset
  MDL* MdlChain;
  ULONG DataOffset;  // offset of the data from the start of MdlChain
};

struct NET_BUFFER_LIST {
  NET_BUFFER_LIST* Next;
  NET_BUFFER* FirstNetBuffer;
  NDIS_HANDLE SourceHandle;  // binding handle of the sender
  NDIS_STATUS Status;        // completion status of a send
  void* ContextData;         // protocol context area
  ULONG ContextSize;
  void* PoolHandle;  // pool that the list came from
};

inline NET_BUFFER_LIST*& NET_BUFFER_LIST_NEXT_NBL(NET_BUFFER_LIST* nbl) { return nbl->Next; }
inline NET_BUFFER* NET_BUFFER_LIST_FIRST_NB(NET_BUFFER_LIST* nbl) { return nbl->FirstNetBuffer; }
inline NDIS_STATUS& NET_BUFFER_LIST_STATUS(NET_BUFFER_LIST* nbl) { return nbl->Status; }
inline void* NET_BUFFER_LIST_CONTEXT_DATA_START(NET_BUFFER_LIST* nbl) { return nbl->ContextData; }
inline ULONG NET_BUFFER_LIST_CONTEXT_DATA_SIZE(NET_BUFFER_LIST* nbl) { return nbl->ContextSize; }
inline NET_BUFFER*& NET_BUFFER_NEXT_NB(NET_BUFFER* nb) { return nb->Next; }
inline MDL*& NET_BUFFER_FIRST_MDL(NET_BUFFER* nb) { return nb->MdlChain; }
inline MDL*& NET_BUFFER_CURRENT_MDL(NET_BUFFER* nb) { return nb->CurrentMdl; }
inline ULONG& NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER* nb) { return nb->CurrentMdlOffset; }
inline ULONG& NET_BUFFER_DATA_LENGTH(NET_BUFFER* nb) { return nb->DataLength; }
inline ULONG& NET_BUFFER_DATA_OFFSET(NET_BUFFER* nb) { return nb->DataOffset; }

constexpr UCHAR NDIS_PROTOCOL_ID_DEFAULT = 0;
constexpr UCHAR NDIS_PROTOCOL_ID_IPX = 6;

struct NET_BUFFER_LIST_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
  UCHAR ProtocolId;
  bool fAllocateNetBuffer;
  USHORT ContextSize;
  ULONG PoolTag;
  ULONG DataSize;
};

// nullptr when out of memory. Each list allocated from the pool counts as a
// live allocation of the pool's tag.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle,
                                          const NET_BUFFER_LIST_POOL_PARAMETERS* parameters);
void NdisFreeNetBufferListPool(NDIS_HANDLE poolHandle);

// One list with one net buffer over mdlChain; contextSize bytes of list
// context (zeroed). nullptr when out of memory.
NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE poolHandle, USHORT contextSize,
                                                       USHORT contextBackFill, MDL* mdlChain,
                                                       ULONG dataOffset, SIZE_T dataLength);
void NdisFreeNetBufferList(NET_BUFFER_LIST* nbl);

}  // namespace kplat
