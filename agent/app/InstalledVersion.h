#pragma once
// The version of the installed product, as Windows Installer knows it.

#include <string>

namespace kemvo {

// The installed version in UTF-8, from the first product that Windows Installer
// relates to the product family's upgrade code; "" when none is installed or a
// query fails. Always "" on Linux, where nothing is installed that way.
std::string GetInstalledVersion();

#ifdef _WIN32
// The two Windows Installer queries, with msi.dll's signatures (0: success).
struct InstallerQueries {
  // MsiEnumRelatedProductsW: the related product with an index, into 39 characters.
  unsigned (*relatedProduct)(const wchar_t* upgradeCode, unsigned long reserved, unsigned long index,
                             wchar_t* productCode);
  // MsiGetProductInfoW: a property of a product; the capacity in characters is updated.
  unsigned (*productInfo)(const wchar_t* productCode, const wchar_t* property, wchar_t* value,
                          unsigned long* capacity);
};

// The same answer from the given queries.
std::string InstalledVersionFrom(const wchar_t* upgradeCode, const InstallerQueries& queries);
#endif

}  // namespace kemvo
