#include "DriverGlobals.h"

namespace wendrix {

DriverGlobals Globals;

}  // namespace wendrix
