// What the driver's user-mode library takes from the system's windows.h, on Linux: the file
// calls of our kernel layer's user side. Only the test bed's build of that library sees this.
#pragma once

#include "driver/testbed/user/win32_file.h"
