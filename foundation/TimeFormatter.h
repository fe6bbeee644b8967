#pragma once
// Recording dates and times as text: strftime-style conversion letters with the day names, month names,
// AM/PM designators and date pictures of a locale chosen by identifier, and the "@" templates that insert
// parts of the media file's path into the user's texts.
//
// One formatter and one FileNameParts per drawing filter, used on the drawing thread only.
#include <QLocale>
#include <QString>
#include <QStringView>

#include <array>
#include <ctime>
#include <optional>

#include "foundation/LocaleIds.h"

class CTimeFormatter {
public:
    // Longest text Format gives (the drawing filters' 256-character buffers, less the terminator).
    static constexpr qsizetype kMaxChars = 255;

    CTimeFormatter() = default;

    // Loads the locale's names, designators and date pictures. An identifier the program does not know
    // leaves every name empty and the platform date and time texts empty. Returns true.
    bool SetLocale(LCID lcid);
    LCID Locale() const { return m_lcid; }

    // The offset that %z writes; hours keep the sign, minutes are 0 to 59.
    void SetUtcOffset(int minutes);

    // A second time record that the '_' flag reads instead of the one given.
    void SetAlternativeTime(const struct tm& time);
    void ClearAlternativeTime() { m_alternative.reset(); }

    // Formats the time record; a null format means "%c". At most kMaxChars characters.
    QString Format(const QString& format, const struct tm& time) const;
    // The same, into output; returns the number of characters written.
    int Format(const QString& format, const struct tm& time, QString& output) const;
    // Appends to output while it holds fewer than `end` characters (the engine behind Format).
    void FormatInto(QStringView format, const struct tm& time, QString& output, qsizetype end) const;

    // Frees the locale's strings; conversions that use them then write nothing.
    void FreeLocaleStrings();

    // The locale's strings, by the slots of the loader: 0-6 day names Sunday to Saturday, 7-13 abbreviated
    // day names, 14-25 month names, 26-37 abbreviated month names, 38 AM, 39 PM, 40 short and 41 long date
    // picture. A null text when not loaded.
    const QString& LocaleString(int slot) const { return m_names.at(static_cast<size_t>(slot)); }

private:
    QString PlatformDate(const struct tm& t, bool longPicture) const;
    QString PlatformTime(const struct tm& t) const;

    std::array<QString, 42> m_names;
    LCID m_lcid = 0;
    std::optional<QLocale> m_locale; // the platform date and time formatting and case conversion
    QString m_timePicture;           // the locale's own time format, with seconds
    std::optional<struct tm> m_alternative;
    int m_offsetHours = 0;
    int m_offsetMinutes = 0;
    bool m_offsetNegative = false;
    bool m_offsetSet = false;
};

// The parts of a media file's path that the "@" templates insert.
struct FileNameParts {
    bool set = false;
    QString fullPath; // at most 259 characters
    QString nameWithoutExtension;
    QString extension; // after the last dot of the file name; null when there is none
    QString fileName;  // after the last "\" or "/"

    void SetPath(const QString& path);
};

// Expands "@P" (full path), "@F" (file name), "@f" (name without extension), "@e" (extension) and "@@";
// a missing part inserts nothing, "@" with another letter drops both, a final "@" ends the expansion.
// Appends to output while it holds fewer than `end` characters.
void ExpandFileNameTemplate(QString& output, qsizetype end, QStringView templ, const FileNameParts& parts);
// The expansion as a text of at most 255 characters.
QString ExpandFileNameTemplate(QStringView templ, const FileNameParts& parts);
