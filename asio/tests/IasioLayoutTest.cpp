#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "iasio/IASIO.h"

namespace {

// The table slot of a virtual member function, read from its pointer-to-member
// (the Itanium C++ ABI, which g++ uses for both builds: the address field is
// one more than the slot's byte offset).
template <typename Method>
std::size_t SlotOf(Method method) {
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation r;
  std::memcpy(&r, &method, sizeof r);
  return (r.pointer - 1) / sizeof(void*);
}

// Hosts call by slot: a moved entry would run another operation.
TEST(IasioLayout, OperationsSitInThePublishedSlots) {
  EXPECT_EQ(SlotOf(&com::IUnknown::QueryInterface), 0u);
  EXPECT_EQ(SlotOf(&com::IUnknown::AddRef), 1u);
  EXPECT_EQ(SlotOf(&com::IUnknown::Release), 2u);
  EXPECT_EQ(SlotOf(&IASIO::init), 3u);
  EXPECT_EQ(SlotOf(&IASIO::getDriverName), 4u);
  EXPECT_EQ(SlotOf(&IASIO::getDriverVersion), 5u);
  EXPECT_EQ(SlotOf(&IASIO::getErrorMessage), 6u);
  EXPECT_EQ(SlotOf(&IASIO::start), 7u);
  EXPECT_EQ(SlotOf(&IASIO::stop), 8u);
  EXPECT_EQ(SlotOf(&IASIO::getChannels), 9u);
  EXPECT_EQ(SlotOf(&IASIO::getLatencies), 10u);
  EXPECT_EQ(SlotOf(&IASIO::getBufferSize), 11u);
  EXPECT_EQ(SlotOf(&IASIO::canSampleRate), 12u);
  EXPECT_EQ(SlotOf(&IASIO::getSampleRate), 13u);
  EXPECT_EQ(SlotOf(&IASIO::setSampleRate), 14u);
  EXPECT_EQ(SlotOf(&IASIO::getClockSources), 15u);
  EXPECT_EQ(SlotOf(&IASIO::setClockSource), 16u);
  EXPECT_EQ(SlotOf(&IASIO::getSamplePosition), 17u);
  EXPECT_EQ(SlotOf(&IASIO::getChannelInfo), 18u);
  EXPECT_EQ(SlotOf(&IASIO::createBuffers), 19u);
  EXPECT_EQ(SlotOf(&IASIO::disposeBuffers), 20u);
  EXPECT_EQ(SlotOf(&IASIO::controlPanel), 21u);
  EXPECT_EQ(SlotOf(&IASIO::future), 22u);
  EXPECT_EQ(SlotOf(&IASIO::outputReady), 23u);
}

TEST(IasioLayout, ConstantsHaveThePublishedValues) {
  EXPECT_EQ(ASE_OK, 0);
  EXPECT_EQ(ASE_NotPresent, -1000);
  EXPECT_EQ(ASE_InvalidMode, -997);
  EXPECT_EQ(ASE_NoClock, -995);
  EXPECT_EQ(ASIOSTInt32LSB, 18);
  EXPECT_EQ(kAsioResetRequest, 3);
  EXPECT_EQ(com::IID_IUnknown.Data4[0], 0xC0);
  EXPECT_EQ(com::IID_IUnknown.Data4[7], 0x46);
}

}  // namespace
