// Fuzz target: any text read as the ISO 6709 position of a movie's location items. A position it gives lies on
// the earth (what the properties page turns into whole degrees and minutes, and the map and the exports
// take); a text it refuses leaves the caller's values as they were.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mp4/Movie.h"

namespace
{

void RequireLocation(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const float untouched = 1.0e9f;
    float latitude = untouched, longitude = untouched, altitude = untouched;
    const int32_t count = ParseIso6709Location(text, &latitude, &longitude, &altitude);
    RequireLocation(count == 0 || count == 2 || count == 3);
    if (count == 0) {
        RequireLocation(latitude == untouched && longitude == untouched && altitude == untouched);
        return 0;
    }
    RequireLocation(std::fabs(latitude) <= 90.0f * 3600.0f && std::fabs(longitude) <= 180.0f * 3600.0f);
    RequireLocation(count == 2 ? altitude == untouched : std::isfinite(altitude));
    return 0;
}
