#pragma once
// Recording date and time of an AVCHD clip from the maker extension data of its playlist (.MPL).
#include <cstdint>
#include <span>
#include <string>

#include <QString>

struct MplsClipDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint8_t entryByte = 0; // the clip entry's byte at +10, passed on unchanged
};

// clipPath names the clip (as in .../00001.MTS); playlistPath the .MPL that lists it. False when
// the clip name is not five characters and a dot, or the playlist holds no date for it. A clip that
// continues another gets its recording's date plus the time since the recording's start, unless the
// entry is no calendar date and time: then its fields come as they stand, for the caller to refuse.
bool ReadMplsClipDateTime(const QString& clipPath, const QString& playlistPath, MplsClipDate& date);
// The same on a playlist already read; key is the clip's five-character name.
bool MplsClipDateTime(std::span<const uint8_t> playlist, const std::string& key, MplsClipDate& date);

// Adds whole seconds to a civil date and time: seconds carry into minutes, minutes into hours,
// hours into days, a day past the month's end into the next month and a 13th month into the year.
void AddSecondsWithCarry(MplsClipDate& date, int64_t seconds);
