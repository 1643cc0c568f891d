#pragma once
// The COM base that IASIO derives from: the identifier type and IUnknown's
// three entries, laid out as COM lays them out so that a host reaches them
// through the first three slots of the object's table. Kept in a namespace of
// its own so that it never meets the Windows headers' declarations of the same
// names.

#include <cstdint>

#ifdef _WIN32
#define KEMVO_COM_CALL __stdcall
#else
#define KEMVO_COM_CALL
#endif

namespace com {

using HRESULT = std::int32_t;
inline constexpr HRESULT HRESULT_OK = 0;
inline constexpr HRESULT HRESULT_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT HRESULT_POINTER = static_cast<HRESULT>(0x80004003);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  virtual HRESULT KEMVO_COM_CALL QueryInterface(const GUID& iid, void** object) = 0;
  virtual std::uint32_t KEMVO_COM_CALL AddRef() = 0;
  virtual std::uint32_t KEMVO_COM_CALL Release() = 0;

 protected:
  // Lifetime goes through Release, never through a delete of the interface.
  ~IUnknown() = default;
};

}  // namespace com
