// The map page's scheme is registered before the test program makes its application object; a test
// running as root turns the page renderer's sandbox off, as the renderer refuses root otherwise.
#include "map/MapPageServer.h"

#include <unistd.h>

#include <cstdlib>

namespace
{
const bool g_registered = [] {
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-logging", 0);
    RegisterMapScheme();
    return true;
}();
} // namespace
