#pragma once
// A small protocol driver written against the kernel layer, the way Wendrix
// uses it: it binds one adapter, records what NDIS hands it and returns
// received lists at once unless told to keep them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kplat/Kernel.h"

namespace kplat::testing {

class TestProtocol {
 public:
  TestProtocol();
  ~TestProtocol();

  NDIS_STATUS Register();
  void Deregister();

  // Sends a frame split over the given chunk sizes, from a pool of tag "TPnb".
  void Send(const std::vector<std::uint8_t>& frame, const std::vector<std::size_t>& chunks,
            bool atDispatch = false);
  NDIS_STATUS Oid(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length, ULONG* bytes = nullptr);

  NDIS_HANDLE bindingHandle = nullptr;
  // Guards what the receive handler records, for indications from another thread.
  std::mutex receiveLock;
  std::vector<std::vector<std::uint8_t>> Received();
  bool keepReceived = false;
  std::vector<NET_BUFFER_LIST*> kept;
  std::vector<std::vector<std::uint8_t>> received;
  std::vector<ULONG> receiveCalls;  // lists per indication
  std::vector<ULONG> receiveFlags;
  std::vector<NDIS_STATUS> statuses;
  std::vector<KIRQL> statusIrqls;
  std::vector<NDIS_MEDIA_CONNECT_STATE> linkStates;
  std::vector<NET_PNP_EVENT_CODE> pnpEvents;
  std::vector<bool> pnpHadBuffer;
  std::vector<ULONG> powerStates;
  std::atomic<int> sendsCompleted{0};
  std::atomic<bool> inSend{false};
  std::atomic<int> completedInsideSend{0};
  std::atomic<int> oidCompletions{0};
  bool bindsComplete = false;
  std::u16string instanceName;
  KIRQL receiveIrql = 0xFF;

 private:
  static NDIS_STATUS OnBind(NDIS_HANDLE, NDIS_HANDLE bindContext, NDIS_BIND_PARAMETERS* parameters);
  static NDIS_STATUS OnUnbind(NDIS_HANDLE, NDIS_HANDLE binding);
  static void OnOpenComplete(NDIS_HANDLE binding, NDIS_STATUS status);
  static void OnCloseComplete(NDIS_HANDLE binding);
  static NDIS_STATUS OnPnP(NDIS_HANDLE binding, NET_PNP_EVENT_NOTIFICATION* event);
  static void OnOidComplete(NDIS_HANDLE binding, NDIS_OID_REQUEST* request, NDIS_STATUS status);
  static void OnStatus(NDIS_HANDLE binding, NDIS_STATUS_INDICATION* indication);
  static void OnReceive(NDIS_HANDLE binding, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, ULONG count,
                        ULONG flags);
  static void OnSendComplete(NDIS_HANDLE binding, NET_BUFFER_LIST* lists, ULONG flags);

  struct OidBlock {
    NDIS_OID_REQUEST request;
    NDIS_EVENT done;
    NDIS_STATUS status;
  };

  NDIS_HANDLE protocolHandle_ = nullptr;
  NDIS_HANDLE pool_ = nullptr;
  NDIS_EVENT openClose_{};
  NDIS_STATUS openStatus_ = 0;
  LONG requestId_ = 0;
  std::vector<std::vector<std::uint8_t>> sendBuffers_;
};

}  // namespace kplat::testing
