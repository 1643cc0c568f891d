#include "InstalledVersion.h"

#ifdef _WIN32
#include <windows.h>
// msi.h needs the types of windows.h.
#include <msi.h>
#endif

namespace kemvo {

#ifdef _WIN32

namespace {

// The installer's upgrade code of the product family, set when the program is built.
constexpr const wchar_t* INSTALLER_UPGRADE_CODE = KEMVO_INSTALLER_UPGRADE_CODE;

constexpr unsigned PRODUCT_CODE_LENGTH = 39;  // a braced GUID and its terminator
constexpr unsigned VERSION_CAPACITY = 64;

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string converted(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.data(), size, nullptr, nullptr);
  converted.resize(static_cast<std::size_t>(size - 1));
  return converted;
}

}  // namespace

std::string InstalledVersionFrom(const wchar_t* upgradeCode, const InstallerQueries& queries) {
  wchar_t productCode[PRODUCT_CODE_LENGTH] = {};
  if (queries.relatedProduct(upgradeCode, 0, 0, productCode) != ERROR_SUCCESS) return {};
  wchar_t version[VERSION_CAPACITY] = {};
  unsigned long len = VERSION_CAPACITY;
  if (queries.productInfo(productCode, L"VersionString", version, &len) != ERROR_SUCCESS) return {};
  version[VERSION_CAPACITY - 1] = L'\0';
  return Utf8(version);
}

std::string GetInstalledVersion() {
  return InstalledVersionFrom(INSTALLER_UPGRADE_CODE, {MsiEnumRelatedProductsW, MsiGetProductInfoW});
}

#else

std::string GetInstalledVersion() { return {}; }

#endif

}  // namespace kemvo
