#pragma once
// Gregorian calendar sums shared by the file-time and playlist-date conversions.

inline bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days of the month (1..12) in the year; a month out of range counts 31, so a damaged date cannot index past
// the table.
inline int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 31;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}
