#pragma once

#include "TestFiles.h"

namespace logtest {

using platform::testing::CrLfLines;
using platform::testing::ReadBytes;
using platform::testing::TempFolder;
using platform::testing::WriteBytes;

}  // namespace logtest
