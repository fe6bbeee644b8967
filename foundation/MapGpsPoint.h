#pragma once
// One GPS position that a player's overlay posts to the map window.
#include <cstdint>
#include <memory>

#include "platform/WindowMessages.h"

// Posted with PostMapGpsPoint; the map window reads it from wParam while handling the message.
constexpr UINT WM_MAP_GPSPOINT = WM_APP + 0x10;

struct MapGpsPoint {
    static constexpr float kNone = 400.0f;

    int32_t latitudeValid = 0;
    float latitude = kNone; // decimal degrees, south negative
    int32_t longitudeValid = 0;
    float longitude = kNone; // decimal degrees, west negative
    // Display texts, NUL-terminated.
    char16_t latitudeText[20] = {};
    char16_t longitudeText[20] = {};
    char16_t altitudeText[20] = {};
    char16_t speedText[20] = {};
    char16_t directionText[20] = {};
};
static_assert(sizeof(MapGpsPoint) == 216, "the record's layout is fixed");

// Posts the point to the map window, which gets it as the wParam of WM_MAP_GPSPOINT; the point is freed
// after the message is handled or dropped. False when the window is gone (the point is freed).
inline bool PostMapGpsPoint(HWND mapWindow, std::unique_ptr<MapGpsPoint> point)
{
    return PostMessageWithRecord(mapWindow, WM_MAP_GPSPOINT, std::shared_ptr<MapGpsPoint>(std::move(point)));
}

// Withdraws the points posted to the window and not yet handled (a sender detaching from the map).
inline void WithdrawMapGpsPoints(HWND mapWindow)
{
    WithdrawRecordMessages(mapWindow, WM_MAP_GPSPOINT);
}

// Copies a text into one of the point's fields, cut to 19 characters.
template <size_t N>
void SetMapGpsText(char16_t (&field)[N], const char16_t* text, size_t length)
{
    const size_t n = length < N - 1 ? length : N - 1;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    field[n] = 0;
}
