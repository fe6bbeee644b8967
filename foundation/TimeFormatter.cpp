/*
 * Expands two kinds of templates: "%" conversions that turn a time record into text, and "@" codes
 * that insert parts of a file path. SetLocale caches names and date and time pictures that
 * FormatInto later reads, so without a locale the name, %x and %X conversions write nothing. Both
 * expanders treat `end` as a limit on the total output length and cut silently at it. SetPath has
 * to fill a FileNameParts before the path codes give text.
 */
#include "foundation/TimeFormatter.h"

#include <QDate>
#include <QTime>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/FileAccess.h"

namespace {

// Appends as much of the text as fits before `end`.
void Put(QString& out, qsizetype end, QStringView text)
{
    qsizetype room = end - out.size();
    if (room <= 0) return;
    out.append(text.left(room));
}

void PutNumber(QString& out, qsizetype end, const char* format, long long value)
{
    char scratch[32];
    int n = std::snprintf(scratch, sizeof scratch, format, value);
    if (n > 0) Put(out, end, QString::fromLatin1(scratch, std::min<int>(n, int(sizeof scratch) - 1)));
}

bool IsLeap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

struct IsoWeek {
    long long year;
    int week;
};

// The ISO 8601 week and its week-based year, from the year, day of the year and day of the week.
IsoWeek IsoWeekOf(const struct tm& t)
{
    long long year = static_cast<long long>(t.tm_year) + 1900;
    long long yday = t.tm_yday;
    const long long wday = t.tm_wday;
    // A day before week 1 belongs to the last week of the previous year, so it is renumbered as a
    // day of that year and tried again. Friday 1 January 2021 has yday 0 and bot 3; as day 366 of
    // 2020 it gets bot -2 and week 1 + 368 / 7 = 53.
    for (int guard = 0; guard < 8; ++guard) {
        const long long len = IsLeap(year) ? 366 : 365;
        // The day number on which week 1 begins, from -3 to 3; `top` is the same for the next
        // year, counted in this year's days. For Tuesday 31 December 2024 yday is 365, bot 0 and
        // top 364, so the day falls in week 1 of 2025.
        const long long bot = ((yday + 11 - wday) % 7) - 3;
        long long top = bot - (len % 7);
        if (top < -3) top += 7;
        top += len;
        if (yday >= top) return {year + 1, 1};
        if (yday >= bot) return {year, static_cast<int>(1 + (yday - bot) / 7)};
        --year;
        yday += IsLeap(year) ? 366 : 365;
    }
    // Only a time record with a day of the year far out of range gets here.
    return {year, 0};
}

// Qt's short time picture made into the locale's own time format with seconds: the AM/PM designator as the
// locale writes it, no time zone, seconds after the minutes with the locale's separator.
QString TimePictureOf(const QLocale& locale)
{
    // The picture is cut into fields and literals, since a letter inside quotes must not be taken
    // for a field. Quotes stay on the text because the result is handed to Qt as a picture again.
    const QString shortPicture = locale.timeFormat(QLocale::ShortFormat);
    struct Token {
        bool literal;
        QString text;
    };
    std::vector<Token> tokens;
    for (qsizetype i = 0; i < shortPicture.size();) {
        const QChar c = shortPicture[i];
        if (c == u'\'') {
            qsizetype j = i + 1;
            while (j < shortPicture.size()) {
                if (shortPicture[j] == u'\'') {
                    // Two quotes in a row are an escaped quote within the literal and do not end
                    // it.
                    if (j + 1 < shortPicture.size() && shortPicture[j + 1] == u'\'') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            tokens.push_back({true, shortPicture.mid(i, j + 1 - i)});
            i = j + 1;
        } else if (c.isLetter() && c.unicode() < 128) {
            qsizetype j = i + 1;
            if (c == u'A' || c == u'a') {
                if (j < shortPicture.size() && (shortPicture[j] == u'P' || shortPicture[j] == u'p')) ++j;
                tokens.push_back({false, QStringLiteral("Ap")});
            } else if (c == u'B') {
                // A day period: the AM/PM designator is the nearest the formatting knows.
                while (j < shortPicture.size() && shortPicture[j] == c) ++j;
                tokens.push_back({false, QStringLiteral("Ap")});
            } else {
                while (j < shortPicture.size() && shortPicture[j] == c) ++j;
                // The time zone field is dropped here; the space before it in "HH:mm t" goes with
                // the final trim.
                if (c != u't') tokens.push_back({false, shortPicture.mid(i, j - i)});
            }
            i = j;
        } else {
            qsizetype j = i + 1;
            while (j < shortPicture.size() && shortPicture[j] != u'\'' &&
                   !(shortPicture[j].isLetter() && shortPicture[j].unicode() < 128))
                ++j;
            tokens.push_back({true, shortPicture.mid(i, j - i)});
            i = j;
        }
    }
    bool hasSeconds = false;
    for (const Token& t : tokens)
        if (!t.literal && t.text.startsWith(u's')) hasSeconds = true;
    QString picture;
    for (size_t k = 0; k < tokens.size(); ++k) {
        picture += tokens[k].text;
        // Seconds go in once, after the first minutes field. "HH.mm" becomes "HH.mm.ss"; in "HH
        // 'h' mm" more than one literal lies between hour and minutes, so a colon is used.
        if (!hasSeconds && !tokens[k].literal && tokens[k].text.startsWith(u'm')) {
            QString separator = QStringLiteral(":");
            if (k >= 2 && tokens[k - 1].literal && !tokens[k - 2].literal &&
                (tokens[k - 2].text.startsWith(u'h') || tokens[k - 2].text.startsWith(u'H')))
                separator = tokens[k - 1].text;
            picture += separator + QStringLiteral("ss");
            hasSeconds = true;
        }
    }
    return picture.trimmed();
}

} // namespace

// The old strings are cleared before the lookup, so an LCID with no match leaves names and
// pictures empty instead of keeping the previous locale's; the result is true in that case too.
bool CTimeFormatter::SetLocale(LCID lcid)
{
    m_lcid = lcid;
    FreeLocaleStrings();
    m_locale = LocaleFromLcid(lcid);
    if (!m_locale) return true;
    const QLocale& l = *m_locale;
    // Names as a list shows them (nominative); Qt counts days from Monday (1) to Sunday (7).
    for (int d = 0; d < 7; ++d) {
        // Slots 0 to 6 hold long day names from Sunday, as tm_wday counts, and 7 to 13 the short
        // ones; months follow at 14 and 26, AM and PM at 38 and 39, the short and long date
        // pictures at 40 and 41. FormatInto uses the same numbers, so both must change together.
        const int qtDay = d == 0 ? 7 : d;
        m_names[static_cast<size_t>(d)] = l.standaloneDayName(qtDay, QLocale::LongFormat);
        m_names[static_cast<size_t>(7 + d)] = l.standaloneDayName(qtDay, QLocale::ShortFormat);
    }
    for (int m = 0; m < 12; ++m) {
        m_names[static_cast<size_t>(14 + m)] = l.standaloneMonthName(m + 1, QLocale::LongFormat);
        m_names[static_cast<size_t>(26 + m)] = l.standaloneMonthName(m + 1, QLocale::ShortFormat);
    }
    m_names[38] = l.amText();
    m_names[39] = l.pmText();
    m_names[40] = l.dateFormat(QLocale::ShortFormat);
    m_names[41] = l.dateFormat(QLocale::LongFormat);
    m_timePicture = TimePictureOf(l);
    return true;
}

void CTimeFormatter::FreeLocaleStrings()
{
    for (QString& s : m_names) s = QString();
    m_timePicture.clear();
}

void CTimeFormatter::SetUtcOffset(int minutes)
{
    // Division truncates towards zero: -330 gives -5 hours and 30 minutes, which %z writes as
    // "-05:30".
    m_offsetHours = minutes / 60;
    m_offsetMinutes = std::abs(minutes % 60);
    // An offset under an hour west of UTC keeps its sign: "-00:30", not "+00:30".
    m_offsetNegative = minutes < 0;
    m_offsetSet = true;
}

// Conversions with the "_" flag, as in "%_H", use this time; while none is set they fall back to
// the one given to Format.
void CTimeFormatter::SetAlternativeTime(const struct tm& time) { m_alternative = time; }

// A null format stands for "%c", whereas an empty one gives empty text.
QString CTimeFormatter::Format(const QString& format, const struct tm& time) const
{
    QString out;
    FormatInto(format.isNull() ? QStringView(u"%c") : QStringView(format), time, out, kMaxChars);
    return out;
}

int CTimeFormatter::Format(const QString& format, const struct tm& time, QString& output) const
{
    output = Format(format, time);
    return static_cast<int>(output.size());
}

QString CTimeFormatter::PlatformDate(const struct tm& t, bool longPicture) const
{
    const QString& picture = m_names[longPicture ? 41 : 40];
    if (!m_locale || picture.isNull()) return QString();
    // The platform takes 16-bit fields.
    const QDate date(static_cast<int16_t>(t.tm_year + 1900), static_cast<int16_t>(t.tm_mon + 1),
                     static_cast<int16_t>(t.tm_mday));
    // A date that does not exist, such as 30 February, yields no text here, though the numeric
    // conversions still print its fields.
    if (!date.isValid()) return QString();
    return m_locale->toString(date, picture);
}

QString CTimeFormatter::PlatformTime(const struct tm& t) const
{
    if (!m_locale || m_timePicture.isEmpty()) return QString();
    const QTime time(static_cast<int16_t>(t.tm_hour), static_cast<int16_t>(t.tm_min), static_cast<int16_t>(t.tm_sec));
    // QTime takes seconds 0 to 59, so a leap second of 60 leaves %X empty although %S prints it.
    if (!time.isValid()) return QString();
    return m_locale->toString(time, m_timePicture);
}

void CTimeFormatter::FormatInto(QStringView format, const struct tm& given, QString& out, qsizetype end) const
{
    // Callers pass -1 for a weekday or month out of range; the empty view returned then writes
    // nothing.
    auto name = [this](int slot) -> QStringView {
        return slot >= 0 && slot < 42 ? QStringView(m_names[static_cast<size_t>(slot)]) : QStringView();
    };
    for (qsizetype i = 0; i < format.size() && out.size() < end; ++i) {
        if (format[i] != u'%') {
            out.append(format[i]);
            continue;
        }
        ++i;
        bool alt = false;
        // Flags are accepted in the order "#" then "_". The first drops zero padding or, for %c
        // and %x, selects the long date; conversions that do not test `alt` ignore it.
        if (i < format.size() && format[i] == u'#') {
            alt = true;
            ++i;
        }
        const struct tm* tp = &given;
        if (i < format.size() && format[i] == u'_') {
            if (m_alternative) tp = &*m_alternative;
            ++i;
        }
        // A lone '%' (with its flags) at the end ends the output.
        if (i >= format.size() || format[i] == u'\0') return;
        const struct tm& t = *tp;
        const long long year = static_cast<long long>(t.tm_year) + 1900;
        const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
        switch (format[i].unicode()) {
        case u'%': Put(out, end, u"%"); break;
        case u'A': Put(out, end, name(t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : -1)); break;
        case u'a': Put(out, end, name(t.tm_wday >= 0 && t.tm_wday < 7 ? 7 + t.tm_wday : -1)); break;
        case u'B': Put(out, end, name(t.tm_mon >= 0 && t.tm_mon < 12 ? 14 + t.tm_mon : -1)); break;
        case u'b':
        case u'h': Put(out, end, name(t.tm_mon >= 0 && t.tm_mon < 12 ? 26 + t.tm_mon : -1)); break;
        case u'C': PutNumber(out, end, alt ? "%lld" : "%02lld", year / 100); break;
        case u'c': {
            QString date = PlatformDate(t, alt);
            Put(out, end, date);
            Put(out, end, u" ");
            Put(out, end, PlatformTime(t));
            break;
        }
        // Composite conversions recurse with the time already chosen, so "%_D" uses the
        // alternative one throughout; the "#" flag is not passed on.
        case u'D': FormatInto(u"%m/%d/%y", t, out, end); break;
        case u'd': PutNumber(out, end, alt ? "%lld" : "%02lld", t.tm_mday); break;
        case u'e': PutNumber(out, end, "%2lld", t.tm_mday); break;
        case u'F': FormatInto(u"%Y-%m-%d", t, out, end); break;
        case u'G': PutNumber(out, end, alt ? "%lld" : "%04lld", IsoWeekOf(t).year); break;
        case u'g': PutNumber(out, end, alt ? "%lld" : "%02lld", IsoWeekOf(t).year % 100); break;
        case u'H': PutNumber(out, end, alt ? "%lld" : "%02lld", t.tm_hour); break;
        case u'I': PutNumber(out, end, alt ? "%lld" : "%02lld", hour12); break;
        case u'j': PutNumber(out, end, alt ? "%lld" : "%03lld", t.tm_yday + 1LL); break;
        case u'k': PutNumber(out, end, "%2lld", t.tm_hour); break;
        case u'l': PutNumber(out, end, "%2lld", hour12); break;
        case u'M': PutNumber(out, end, alt ? "%lld" : "%02lld", t.tm_min); break;
        case u'm': PutNumber(out, end, alt ? "%lld" : "%02lld", t.tm_mon + 1LL); break;
        case u'n': Put(out, end, u"\n"); break;
        case u'p': Put(out, end, name(t.tm_hour < 12 ? 38 : 39)); break;
        case u'P': {
            QStringView designator = name(t.tm_hour < 12 ? 38 : 39);
            Put(out, end, m_locale ? m_locale->toLower(designator.toString()) : designator.toString());
            break;
        }
        case u'R': FormatInto(u"%H:%M", t, out, end); break;
        case u'r': FormatInto(u"%I:%M:%S %p", t, out, end); break;
        case u'S': PutNumber(out, end, alt ? "%lld" : "%02lld", t.tm_sec); break;
        case u'T': FormatInto(u"%H:%M:%S", t, out, end); break;
        case u't': Put(out, end, u"\t"); break;
        // Weeks start on Sunday and days before the first one are week 0. In 2021 Friday 1 January
        // gives (0 - 5 + 7) / 7 = 0 and Sunday the 3rd gives (2 - 0 + 7) / 7 = 1.
        case u'U': PutNumber(out, end, alt ? "%lld" : "%02lld", (t.tm_yday - t.tm_wday + 7LL) / 7); break;
        case u'u': PutNumber(out, end, "%lld", t.tm_wday == 0 ? 7 : t.tm_wday); break;
        case u'V': PutNumber(out, end, alt ? "%lld" : "%02lld", IsoWeekOf(t).week); break;
        case u'W':
            // Here weeks start on Monday, so Sunday lies six days into its week: 3 January 2021
            // gives (2 - 6 + 7) / 7 = 0 and the 4th gives 1.
            PutNumber(out, end, alt ? "%lld" : "%02lld", (t.tm_yday - (t.tm_wday ? t.tm_wday - 1LL : 6LL) + 7) / 7);
            break;
        case u'w': PutNumber(out, end, "%lld", t.tm_wday); break;
        case u'X': Put(out, end, PlatformTime(t)); break;
        case u'x': Put(out, end, PlatformDate(t, alt)); break;
        case u'Y': PutNumber(out, end, alt ? "%lld" : "%04lld", year); break;
        case u'y': PutNumber(out, end, alt ? "%lld" : "%02lld", year % 100); break;
        case u'z':
            // Writes nothing until SetUtcOffset has been called. The hours lose their sign below
            // because m_offsetNegative supplies it.
            if (m_offsetSet) {
                char scratch[32];
                std::snprintf(scratch, sizeof scratch, "%c%02d:%02d", m_offsetNegative ? '-' : '+',
                              std::abs(m_offsetHours), m_offsetMinutes);
                Put(out, end, QString::fromLatin1(scratch));
            }
            break;
        default: break; // a letter without a conversion writes nothing
        }
    }
}

void FileNameParts::SetPath(const QString& path)
{
    // The path is shortened first, so name and extension come from the same text that "@P"
    // inserts.
    fullPath = path.left(259);
    fileName = GetFileNamePart(fullPath);
    extension = GetExtensionPart(fullPath);
    // The extension lies in the file name unless the scan stopped at the path's first character.
    nameWithoutExtension = fileName;
    // The extra 1 removed is the dot: for "clip.mts", 8 - 3 - 1 leaves the 4 characters of "clip".
    if (!extension.isNull() && extension.size() < fileName.size())
        nameWithoutExtension = fileName.left(fileName.size() - extension.size() - 1);
    set = true;
}

// Appends to `out`, so text already in it counts towards `end`. An unknown code vanishes together
// with its "@", and a lone "@" at the end is dropped.
void ExpandFileNameTemplate(QString& out, qsizetype end, QStringView templ, const FileNameParts& parts)
{
    for (qsizetype i = 0; i < templ.size() && out.size() < end; ++i) {
        if (templ[i] != u'@') {
            out.append(templ[i]);
            continue;
        }
        if (++i >= templ.size()) return;
        const QString* part = nullptr;
        switch (templ[i].unicode()) {
        case u'P': part = &parts.fullPath; break;
        case u'F': part = &parts.fileName; break;
        case u'f': part = &parts.nameWithoutExtension; break;
        case u'e': part = &parts.extension; break;
        // Needs no path, so "@@" gives one "@" even while the parts are not set.
        case u'@': Put(out, end, u"@"); continue;
        default: continue;
        }
        if (parts.set && part) Put(out, end, *part);
    }
}

QString ExpandFileNameTemplate(QStringView templ, const FileNameParts& parts)
{
    QString out;
    ExpandFileNameTemplate(out, CTimeFormatter::kMaxChars, templ, parts);
    return out;
}
