#pragma once
// Pins the time zone (and restores it) for tests whose answers depend on local time.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class PinnedZone {
public:
    explicit PinnedZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~PinnedZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

private:
    std::optional<std::string> m_old;
};
