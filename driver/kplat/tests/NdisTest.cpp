/*
 * Runs a test protocol against in-memory adapters through the modelled NDIS and checks what each
 * side sees. Injected frames travel up to the protocol's receive handler, sent frames end up in
 * the adapter's list, and OID requests go down and complete within the call, later, or on another
 * thread. TestProtocol records its callbacks in counters and vectors that the tests read
 * afterwards. The protocol has to be registered before an adapter binds, and NdisFixture drops the
 * adapter before it deregisters. The death tests break one ownership, IRQL or length rule in a
 * child process and match the message.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "TestProtocol.h"
#include "kplat/model/Adapter.h"
#include "kplat/model/Session.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Completion;
using model::Frame;
using model::MemoryAdapter;
using model::Session;
using testing::TestProtocol;

// Fills the frame with consecutive byte values from the seed, wrapping after 255: with seed 1,
// index 254 holds 255 and index 255 holds 0. Bytes that are shifted or swapped within a frame
// therefore show up in a comparison, and different seeds tell frames apart.
Frame Pattern(std::size_t size, std::uint8_t seed = 1) {
  Frame frame(size);
  std::iota(frame.begin(), frame.end(), seed);
  return frame;
}

// A registered test protocol bound to one in-memory adapter.
class NdisFixture : public ::testing::Test {
 protected:
  // Binding needs a registered protocol, so registration comes first. A failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
    ASSERT_EQ(adapter->Bind(), STATUS_SUCCESS);
  }
  // The adapter goes first, so Deregister finds no open adapter that it would have to unbind
  // itself.
  void TearDown() override {
    adapter.reset();
    protocol.Deregister();
  }

  // Declared first so that it is constructed before the protocol and the adapter and destroyed
  // after them.
  Session session;
  TestProtocol protocol;
  std::unique_ptr<MemoryAdapter> adapter = std::make_unique<MemoryAdapter>(model::AdapterConfig{"veth-a"});
};

TEST_F(NdisFixture, BindOpensTheAdapterByItsDeviceNameAndRestartsIt) {
  EXPECT_EQ(adapter->DeviceName(), u"\\DEVICE\\{veth-a}");
  EXPECT_TRUE(adapter->IsOpen());
  EXPECT_EQ(protocol.instanceName, u"Model Ethernet Adapter");
  // Binding alone produces this one event, so later tests that compare the whole event list start
  // with NetEventRestart.
  ASSERT_EQ(protocol.pnpEvents.size(), 1u);
  EXPECT_EQ(protocol.pnpEvents[0], NetEventRestart);
  EXPECT_TRUE(protocol.pnpHadBuffer[0]);
  EXPECT_EQ(model::ProtocolName(), u"KplatTest");
}

TEST_F(NdisFixture, InjectedFrameArrivesAsOneListAtDispatchAndIsReturned) {
  const Frame frame = Pattern(630);
  adapter->Inject(frame);
  // Each entry is the number of lists in one receive call, so {1} means a single call with a
  // single list.
  ASSERT_EQ(protocol.receiveCalls, std::vector<ULONG>{1});
  EXPECT_EQ(protocol.receiveFlags[0], NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  EXPECT_EQ(protocol.receiveIrql, DISPATCH_LEVEL);
  EXPECT_EQ(protocol.received[0], frame);
  // Unless keepReceived is set, the protocol hands its lists back by itself, which leaves nothing
  // outstanding.
  EXPECT_EQ(adapter->ReceivesOutstanding(), 0u);
}

TEST_F(NdisFixture, FrameSplitAcrossMdlsAtAnOffsetArrivesWhole) {
  const Frame frame = Pattern(630, 7);
  // The pieces of 20, 40 and 100 bytes add up to 160, so the remaining 470 bytes of the frame have
  // to be carried in the chain as well.
  adapter->Inject(frame, {{20, 40, 100}, 14, false});
  ASSERT_EQ(protocol.received.size(), 1u);
  EXPECT_EQ(protocol.received[0], frame);
}

TEST_F(NdisFixture, ListsKeptByTheProtocolAreOutstandingUntilReturned) {
  protocol.keepReceived = true;
  adapter->InjectChain({Pattern(100), Pattern(200)});
  // One call with two lists, in contrast to the two calls that separate injections would give.
  EXPECT_EQ(protocol.receiveCalls, std::vector<ULONG>{2});
  EXPECT_EQ(adapter->ReceivesOutstanding(), 2u);
  {
    model::AtDispatch dispatch;
    // The return call takes a linked chain, so the kept lists are joined again and the last one is
    // terminated with null. AtDispatch makes the real IRQL agree with the flag passed.
    protocol.kept[0]->Next = protocol.kept[1];
    protocol.kept[1]->Next = nullptr;
    NdisReturnNetBufferLists(protocol.bindingHandle, protocol.kept[0], NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
  }
  EXPECT_EQ(adapter->ReceivesOutstanding(), 0u);
}

TEST_F(NdisFixture, ResourcesFlagTakesTheListsBackOnReturn) {
  // With the resources flag the lists belong to the adapter again as soon as the receive handler
  // returns. The protocol must not return them, and the count is zero without
  // NdisReturnNetBufferLists.
  adapter->Inject(Pattern(80), {{}, 0, true});
  EXPECT_EQ(protocol.receiveFlags[0], NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
  EXPECT_EQ(adapter->ReceivesOutstanding(), 0u);
}

TEST_F(NdisFixture, TwoMdlSendIsCapturedByteExactAndCompletesInsideTheCall) {
  const Frame frame = Pattern(630, 3);
  // The MDL sizes 54 and 576 add up to the 630 bytes of the frame. The adapter has to join both
  // parts to capture it whole.
  protocol.Send(frame, {54, 576});
  ASSERT_EQ(adapter->SentFrames().size(), 1u);
  EXPECT_EQ(adapter->SentFrames()[0], frame);
  EXPECT_EQ(protocol.completedInsideSend, 1);
  EXPECT_EQ(adapter->SendsInFlight(), 0u);
}

TEST_F(NdisFixture, DeferredSendsCompleteWhenTheTestSays) {
  // From here on sends stay with the adapter until CompleteSends, which returns how many it
  // completed. Both frames are captured, but no completion happens inside the send call.
  adapter->SetSendCompletion(Completion::Deferred);
  protocol.Send(Pattern(60), {60}, true);
  protocol.Send(Pattern(61), {30, 31}, true);
  EXPECT_EQ(protocol.sendsCompleted, 0);
  EXPECT_EQ(adapter->SendsInFlight(), 2u);
  EXPECT_EQ(adapter->CompleteSends(), 2u);
  EXPECT_EQ(protocol.sendsCompleted, 2);
  EXPECT_EQ(protocol.completedInsideSend, 0);
  EXPECT_EQ(adapter->TakeSentFrames().size(), 2u);
}

TEST_F(NdisFixture, OidRequestsKeepFilterAndMulticastListInEveryCompletionMode) {
  // Each pass makes three requests, two sets and a query, so the log has nine entries. Only the
  // deferred and threaded passes reach the completion handler, which gives six completions.
  for (Completion mode : {Completion::Inline, Completion::Deferred, Completion::Threaded}) {
    adapter->SetOidCompletion(mode);
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST;
    std::uint8_t list[12] = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF, 0x01, 0x00, 0x5E, 0x45, 0x01, 0x14};
    // Oid returns the final status, so in deferred mode it waits for the completion. The callback
    // has to be scheduled beforehand and is due at once; a new one is needed for each request.
    if (mode == Completion::Deferred) model::At(model::NowMs(), [&] { adapter->CompleteOids(); });
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4),
              STATUS_SUCCESS);
    if (mode == Completion::Deferred) model::At(model::NowMs(), [&] { adapter->CompleteOids(); });
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, list, 12), STATUS_SUCCESS);
    // Directed is 0x1 and multicast 0x2, hence 0x3. The 12-byte list holds two addresses of 6
    // bytes each.
    EXPECT_EQ(adapter->PacketFilter(), 0x3u);
    ASSERT_EQ(adapter->MulticastList().size(), 2u);
    EXPECT_EQ(adapter->MulticastList()[1], (model::MacAddress{0x01, 0x00, 0x5E, 0x45, 0x01, 0x14}));
    ULONG read = 0, bytes = 0;
    if (mode == Completion::Deferred) model::At(model::NowMs(), [&] { adapter->CompleteOids(); });
    ASSERT_EQ(protocol.Oid(NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, &read, 4, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 0x3u);
    EXPECT_EQ(bytes, 4u);
  }
  EXPECT_EQ(protocol.oidCompletions, 6);
  const auto log = adapter->OidLog();
  ASSERT_EQ(log.size(), 9u);
  // The second request of the first pass. Request ids count from 1, so the last entry, at index 8,
  // has id 9.
  EXPECT_EQ(log[1].oid, OID_802_3_MULTICAST_LIST);
  EXPECT_EQ(log[1].data.size(), 12u);
  EXPECT_EQ(log[8].requestId, 9u);
}

TEST_F(NdisFixture, OidErrorsCarryNdisStatusAndBytesNeeded) {
  // The filter is a 4-byte ULONG, so two bytes cannot hold it.
  std::uint8_t small[2];
  EXPECT_EQ(protocol.Oid(NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, small, 2),
            wendrix::NDIS_STATUS_BUFFER_TOO_SHORT);
  // A multicast list must be a whole number of 6-byte addresses, and 7 bytes is not.
  std::uint8_t odd[7] = {};
  EXPECT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, odd, 7),
            wendrix::NDIS_STATUS_INVALID_LENGTH);
  ULONG value = 0;
  EXPECT_EQ(protocol.Oid(NdisRequestQueryInformation, OID_GEN_INTERRUPT_MODERATION, &value, 4),
            wendrix::NDIS_STATUS_NOT_SUPPORTED);
  // The same OID was refused just above. Giving it a value makes the query succeed and return all
  // 12 bytes.
  adapter->SetOidValue(OID_GEN_INTERRUPT_MODERATION, Frame(12, 0xAB));
  std::uint8_t record[12] = {};
  ULONG bytes = 0;
  EXPECT_EQ(protocol.Oid(NdisRequestQueryInformation, OID_GEN_INTERRUPT_MODERATION, record, 12, &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(bytes, 12u);
  // This query has a correctly sized buffer, so the error can only be the injected one.
  adapter->FailOid(OID_GEN_CURRENT_PACKET_FILTER, wendrix::NDIS_STATUS_ADAPTER_NOT_READY);
  EXPECT_EQ(protocol.Oid(NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, &value, 4),
            wendrix::NDIS_STATUS_ADAPTER_NOT_READY);
}

TEST_F(NdisFixture, StatusAndPnPReachTheProtocol) {
  // Without an IRQL argument the indication arrives at DISPATCH_LEVEL; the next pair asks for
  // PASSIVE_LEVEL. Only the two link changes add to linkStates, while all four calls add to
  // statuses.
  adapter->SetLinkState(MediaConnectStateDisconnected);
  adapter->IndicateStatus(wendrix::NDIS_STATUS_RESET_START, {});
  adapter->SetLinkState(MediaConnectStateConnected, PASSIVE_LEVEL);
  adapter->IndicateStatus(wendrix::NDIS_STATUS_RESET_END, {}, PASSIVE_LEVEL);
  EXPECT_EQ(protocol.statuses,
            (std::vector<NDIS_STATUS>{wendrix::NDIS_STATUS_LINK_STATE, wendrix::NDIS_STATUS_RESET_START,
                                      wendrix::NDIS_STATUS_LINK_STATE, wendrix::NDIS_STATUS_RESET_END}));
  EXPECT_EQ(protocol.statusIrqls,
            (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL, PASSIVE_LEVEL, PASSIVE_LEVEL}));
  EXPECT_EQ(protocol.linkStates, (std::vector<NDIS_MEDIA_CONNECT_STATE>{MediaConnectStateDisconnected,
                                                                        MediaConnectStateConnected}));
  adapter->SetPower(NdisDeviceStateD3);
  adapter->Pause();
  // Passing false restarts without a buffer, which the last pnpHadBuffer entry confirms; the
  // restart at bind did have one.
  adapter->Restart(false);
  EXPECT_EQ(protocol.powerStates, std::vector<ULONG>{NdisDeviceStateD3});
  EXPECT_EQ(protocol.pnpEvents, (std::vector<NET_PNP_EVENT_CODE>{NetEventRestart, NetEventSetPower,
                                                                 NetEventPause, NetEventRestart}));
  EXPECT_FALSE(protocol.pnpHadBuffer.back());
  EXPECT_EQ(model::IndicateBindsComplete(), STATUS_SUCCESS);
  EXPECT_TRUE(protocol.bindsComplete);
}

TEST_F(NdisFixture, BackgroundFramesAreIndicatedOnlyWhileTheBindingRuns) {
  EXPECT_TRUE(adapter->TryInject(Pattern(60)));
  adapter->Pause();
  // On a paused binding TryInject refuses the frame and returns false instead of indicating it, so
  // two of the three frames arrive.
  EXPECT_FALSE(adapter->TryInject(Pattern(60)));
  adapter->Restart();
  EXPECT_TRUE(adapter->TryInject(Pattern(60)));
  EXPECT_EQ(protocol.received.size(), 2u);
}

TEST(Ndis, DeregistrationUnbindsTheOpenAdapterFirst) {
  Session session;
  TestProtocol protocol;
  ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
  MemoryAdapter adapter;
  // Never bound, so deregistration has one adapter to unbind and one to leave alone.
  MemoryAdapter unbound(model::AdapterConfig{"eth1"});
  ASSERT_EQ(adapter.Bind(), STATUS_SUCCESS);
  protocol.Deregister();
  EXPECT_FALSE(adapter.IsOpen());
  EXPECT_EQ(protocol.pnpEvents.back(), NetEventPause);  // paused before the unbind
  EXPECT_FALSE(model::ProtocolRegistered());
}

TEST(Ndis, PendingOpenAndCloseCompleteOnAnotherThread) {
  Session session;
  TestProtocol protocol;
  ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
  {
    MemoryAdapter adapter;
    // The open and the close now finish on another thread, yet Bind and Unbind still return the
    // final status, so IsOpen can be checked right after each.
    adapter.SetOpenCompletion(Completion::Threaded);
    EXPECT_EQ(adapter.Bind(), STATUS_SUCCESS);
    EXPECT_TRUE(adapter.IsOpen());
    EXPECT_EQ(adapter.Unbind(), STATUS_SUCCESS);
    EXPECT_FALSE(adapter.IsOpen());
    // Set after a successful open and close, so the last Bind shows that an open error comes back
    // to the caller unchanged.
    adapter.FailOpen(wendrix::NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(adapter.Bind(), wendrix::NDIS_STATUS_ADAPTER_NOT_FOUND);
  }
  protocol.Deregister();
}

TEST(Ndis, RegistrationChecksTheCharacteristics) {
  Session session;
  // The injected failure is used up by the first registration. The second one gets as far as the
  // version check.
  model::FailProtocolRegistration(wendrix::NDIS_STATUS_RESOURCES);
  TestProtocol protocol;
  EXPECT_EQ(protocol.Register(), wendrix::NDIS_STATUS_RESOURCES);
  EXPECT_FALSE(model::ProtocolRegistered());
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS wrongVersion{};
  wrongVersion.Header = {NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS, 2, 128};
  wrongVersion.MajorNdisVersion = 6;
  wrongVersion.MinorNdisVersion = 30;
  NDIS_HANDLE handle = nullptr;
  EXPECT_EQ(NdisRegisterProtocolDriver(nullptr, &wrongVersion, &handle), wendrix::NDIS_STATUS_BAD_VERSION);
}

// A separate suite whose name ends in DeathTest, which GoogleTest runs ahead of the others. The
// misuse happens in the child process, so the parent's fixture can still be torn down normally.
class NdisDeathTest : public NdisFixture {};

TEST_F(NdisDeathTest, IndicatedListNotReturnedFails) {
  EXPECT_DEATH(([&] {
                 protocol.keepReceived = true;
                 adapter->Inject(Pattern(64));
                 // The protocol still holds the injected list, and an adapter may close only when
                 // all its indicated lists are back.
                 adapter->Unbind();
               }()),
               "adapter closed with 1 indicated list\\(s\\) not returned");
}

TEST_F(NdisDeathTest, ReturningAListTwiceFails) {
  EXPECT_DEATH(
      ([&] {
        protocol.keepReceived = true;
        adapter->Inject(Pattern(64));
        // Raised so that the dispatch flag is true for both calls; the repeated return is then the
        // only rule broken.
        model::AtDispatch dispatch;
        NdisReturnNetBufferLists(protocol.bindingHandle, protocol.kept[0], NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
        NdisReturnNetBufferLists(protocol.bindingHandle, protocol.kept[0], NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
      }()),
      "was not indicated or was returned already");
}

TEST_F(NdisDeathTest, SendFlagThatLiesAboutTheIrqlFails) {
  EXPECT_DEATH(([&] {
                 // The true in the parameters gives each list its own net buffer, which the
                 // combined allocation call below relies on.
                 NET_BUFFER_LIST_POOL_PARAMETERS parameters{
                     {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(parameters)}, 0, true, 0, PoolTag("Fake"), 0};
                 NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &parameters);
                 NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
                 // The test thread runs at PASSIVE_LEVEL, which is IRQL 0, so the flag contradicts
                 // the real level.
                 NdisSendNetBufferLists(protocol.bindingHandle, nbl, 0, NDIS_SEND_FLAGS_DISPATCH_LEVEL);
               }()),
               "the DISPATCH_LEVEL flag is set but the caller runs at IRQL 0");
}

TEST_F(NdisDeathTest, FreeingAPoolWhoseListsAreInUseFails) {
  EXPECT_DEATH(([&] {
                 NET_BUFFER_LIST_POOL_PARAMETERS parameters{
                     {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(parameters)}, 0, true, 0, PoolTag("Nuio"), 0};
                 NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &parameters);
                 // The result is dropped, but the list still counts as live in its pool. Every
                 // list must be freed before its pool.
                 NdisAllocateNetBufferAndNetBufferList(pool, 8, 0, nullptr, 0, 0);
                 NdisFreeNetBufferListPool(pool);
               }()),
               "freeing a net buffer list pool whose lists are in use \\(1 live\\)");
}

TEST_F(NdisDeathTest, FreeingAListThatNdisOwnsFails) {
  EXPECT_DEATH(([&] {
                 adapter->SetSendCompletion(Completion::Deferred);
                 protocol.Send(Pattern(60), {60});
                 // The list is in flight: the protocol may not take it back.
                 NET_BUFFER_LIST_POOL_PARAMETERS parameters{
                     {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(parameters)}, 0, true, 0, PoolTag("Nuio"), 0};
                 NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &parameters);
                 NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
                 NdisSendNetBufferLists(protocol.bindingHandle, nbl, 0, 0);
                 // Deferred completion leaves the list with NDIS after the send. The protocol owns
                 // it again only once its send-complete handler has been called.
                 NdisFreeNetBufferList(nbl);
               }()),
               "freed while NDIS still owns it");
}

TEST_F(NdisDeathTest, SendRunningPastItsMdlChainFails) {
  EXPECT_DEATH(([&] {
                 NET_BUFFER_LIST_POOL_PARAMETERS parameters{
                     {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(parameters)}, 0, true, 0, PoolTag("Nuio"), 0};
                 NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &parameters);
                 static std::uint8_t buffer[54];
                 MDL* mdl = NdisAllocateMdl(nullptr, buffer, sizeof(buffer));
                 // The net buffer claims 630 bytes while its only MDL describes 54, which leaves
                 // it 576 bytes short.
                 NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 630);
                 NdisSendNetBufferLists(protocol.bindingHandle, nbl, 0, 0);
               }()),
               "net buffer data length runs past its MDL chain \\(576 bytes short\\)");
}

}  // namespace
}  // namespace kplat
