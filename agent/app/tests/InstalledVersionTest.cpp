/*
 * Checks the installed version query, on Windows against two fake installer functions that answer
 * from one global record and note what they were asked. The first turns the asked code into a
 * product code, the second turns that into the version string, and a non-zero result from either
 * has to give an empty version. Each Windows test resets the record first, because answers and
 * arguments of the test before stay in it.
 */
#include <gtest/gtest.h>

#include <cwchar>

#include "InstalledVersion.h"

namespace kemvo {
namespace {

TEST(InstalledVersion, NothingInstalledGivesAnEmptyVersion) { EXPECT_EQ(GetInstalledVersion(), ""); }

#ifdef _WIN32

// What the fake installer answers.
struct FakeInstaller {
  unsigned relatedResult = 0;
  const wchar_t* product = L"{11111111-2222-3333-4444-555555555555}";
  unsigned infoResult = 0;
  const wchar_t* version = L"1.4.2";
  std::wstring askedCode;
  std::wstring askedProduct;
  std::wstring askedProperty;
  unsigned long askedCapacity = 0;
};
// The lambdas below capture nothing, so their answers and the recorded arguments have to live
// outside them.
FakeInstaller fake;

const InstallerQueries FAKE_QUERIES{
    [](const wchar_t* code, unsigned long, unsigned long index, wchar_t* productCode) -> unsigned {
      fake.askedCode = code;
      // Only index 0 finds a product; later ones get 259, the end of the list. A relatedResult set
      // by the test is returned for every index.
      if (index != 0 || fake.relatedResult != 0) return fake.relatedResult ? fake.relatedResult : 259;
      std::wcscpy(productCode, fake.product);
      return 0;
    },
    [](const wchar_t* productCode, const wchar_t* property, wchar_t* value,
       unsigned long* capacity) -> unsigned {
      fake.askedProduct = productCode;
      fake.askedProperty = property;
      fake.askedCapacity = *capacity;
      if (fake.infoResult != 0) return fake.infoResult;
      std::wcscpy(value, fake.version);
      *capacity = static_cast<unsigned long>(std::wcslen(fake.version));
      return 0;
    }};

TEST(InstalledVersion, TheFirstRelatedProductsVersionString) {
  fake = {};
  EXPECT_EQ(InstalledVersionFrom(L"{ABC}", FAKE_QUERIES), "1.4.2");
  EXPECT_EQ(fake.askedCode, L"{ABC}");
  EXPECT_EQ(fake.askedProduct, fake.product);
  EXPECT_EQ(fake.askedProperty, L"VersionString");
  EXPECT_EQ(fake.askedCapacity, 64u);
}

TEST(InstalledVersion, AFailedQueryGivesAnEmptyVersion) {
  fake = {};
  fake.relatedResult = 259;  // ERROR_NO_MORE_ITEMS: nothing installed
  EXPECT_EQ(InstalledVersionFrom(L"{ABC}", FAKE_QUERIES), "");
  fake = {};
  fake.infoResult = 234;  // ERROR_MORE_DATA: longer than 64 characters
  EXPECT_EQ(InstalledVersionFrom(L"{ABC}", FAKE_QUERIES), "");
}

TEST(InstalledVersion, ConvertedToUtf8) {
  fake = {};
  // Four ASCII characters take one byte each, U+00DF two and U+20AC three: nine bytes in all.
  fake.version = L"2.0 \u00DF\u20AC";
  EXPECT_EQ(InstalledVersionFrom(L"{ABC}", FAKE_QUERIES), "2.0 \xC3\x9F\xE2\x82\xAC");
}

#endif

}  // namespace
}  // namespace kemvo
