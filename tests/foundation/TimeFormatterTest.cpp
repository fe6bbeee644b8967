/*
 * Checks text formatting of civil times, the records that feed it, file name templates and the
 * mapping between locale identifiers and Qt locales. A date becomes a struct tm through QDate,
 * goes to a formatter set to one locale, and the result is compared with literal text or with the
 * C library's strftime. SetLocale has to come before names or local date texts can be expected.
 * The UTC offset, the alternative time and the loaded strings stay in a formatter between calls,
 * so the order of steps matters wherever one formatter is reused.
 */
#include <QDate>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <ctime>

#include "foundation/LocaleIds.h"
#include "foundation/TimeFormatter.h"
#include "foundation/Timecode.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kGerman = 0x0407;

// A time record filled as the families fill it: day of the week and of the year from the civil date alone.
struct tm Civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    const QDate date(y, mo, d);
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // QDate counts Monday as 1 to Sunday as 7, while struct tm wants Sunday as 0. The remainder
    // changes only Sunday: 7 becomes 0, and Monday 5 March 2007 stays 1.
    t.tm_wday = date.dayOfWeek() % 7;
    // QDate counts days of the year from 1, struct tm from 0. 5 March 2007 is day 64, stored as
    // 63, and %j has to print 064 again.
    t.tm_yday = date.dayOfYear() - 1;
    return t;
}

CTimeFormatter Formatter(LCID lcid)
{
    CTimeFormatter f;
    // The table below also passes the unknown identifier 0x7FFF through here, so SetLocale is
    // expected to return true for it as well and merely leave the texts empty.
    EXPECT_TRUE(f.SetLocale(lcid));
    return f;
}

} // namespace

TEST(TimeFormatter, ConversionsUnderPinnedLocales)
{
    // Zone rules never enter: 02:30 on the night Berlin skips that hour stays 02:30.
    PinnedZone zone("Europe/Berlin");
    // An afternoon hour with one-digit day, minute and second shows both the 12-hour clock and the
    // zero padding. With year day 63 and week day 1, %U gives (63 + 7 - 1) / 7 = 9 and %W gives
    // (63 + 7 - 0) / 7 = 10.
    const struct tm monday = Civil(2007, 3, 5, 14, 7, 9);
    const struct tm gap = Civil(2007, 3, 25, 2, 30, 0);
    // Hour 0 is the edge of the 12-hour clock: it has to print as 12 AM, not as 0.
    const struct tm morning = Civil(2007, 3, 5, 0, 5, 0);
    struct Case {
        LCID lcid;
        const char* format;
        struct tm time;
        const char* expected;
    } cases[] = {
        {kEnglishUS, "%A %d %B %Y", monday, "Monday 05 March 2007"},
        {kEnglishUS, "%#d", monday, "5"},
        {kEnglishUS, "%e", monday, " 5"},
        {kEnglishUS, "%I:%M %p", monday, "02:07 PM"},
        {kEnglishUS, "%P", monday, "pm"},
        {kEnglishUS, "%j|%#j", monday, "064|64"},
        {kEnglishUS, "%u %w", monday, "1 1"},
        {kEnglishUS, "%a %b %h", monday, "Mon Mar Mar"},
        {kEnglishUS, "%D|%F|%R|%T|%r", monday, "03/05/07|2007-03-05|14:07|14:07:09|02:07:09 PM"},
        {kEnglishUS, "%C %y %#y %#C %Y", Civil(2005, 1, 2), "20 05 5 20 2005"},
        {kEnglishUS, "%#H %#I %#M %#S %#m %k %l", Civil(2007, 3, 5, 9, 4, 3), "9 9 4 3 3  9  9"},
        {kEnglishUS, "%I %l %p %P", morning, "12 12 AM am"},
        {kEnglishUS, "%U %W", monday, "09 10"},
        {kEnglishUS, "%H:%M:%S", gap, "02:30:00"},
        {kEnglishUS, "100%% %n%t", monday, "100% \n\t"},
        {kEnglishUS, "a%Qb", monday, "ab"},    // a letter without a conversion writes nothing
        {kEnglishUS, "end%", monday, "end"},   // a lone % ends the output
        {kEnglishUS, "end%#_", monday, "end"}, // so do flags without a letter
        {kEnglishUS, "%z", monday, ""},        // no offset set
        {kEnglishUS, "%Y-%#Y", Civil(999, 1, 1), "0999-999"},
        // The locale's own short date and time, with seconds.
        {kEnglishUS, "%c", monday, "3/5/07 2:07:09 PM"},
        {kEnglishUS, "%#c", monday, "Monday, March 5, 2007 2:07:09 PM"},
        {kEnglishUS, "%x|%X", monday, "3/5/07|2:07:09 PM"},
        {kGerman, "%A %a %B %b", monday, "Montag Mo März Mär"},
        {kGerman, "%c", monday, "05.03.07 14:07:09"},
        {kGerman, "%#x", monday, "Montag, 5. März 2007"},
        {0x0809, "%x %X %p", monday, "05/03/2007 14:07:09 pm"},
        {0x0411, "%x %X", monday, "2007/03/05 14:07:09"},
        {0x0412, "%X", monday, "오후 2:07:09"},
        {0x040C, "%A %d %B", monday, "lundi 05 mars"},
        {0x0419, "%B", monday, "март"}, // a month on its own: nominative
        // An impossible date has no platform text; the numbers still print.
        {kEnglishUS, "%x|%d", Civil(2007, 3, 5), "3/5/07|05"},
        // An identifier the program does not know: no names, no platform texts.
        {0x7FFF, "[%A][%B][%p][%x][%X]%Y", monday, "[][][][][]2007"},
    };
    for (const Case& c : cases) {
        // A new formatter for each row keeps one locale's strings from reaching the next row.
        CTimeFormatter f = Formatter(c.lcid);
        EXPECT_EQ(f.Format(QString::fromUtf8(c.format), c.time), QString::fromUtf8(c.expected))
            << std::hex << c.lcid << " " << c.format;
    }
    // Without a format: short date, a blank, the time.
    CTimeFormatter us = Formatter(kEnglishUS);
    // A null format string selects the default layout, which gives the same text as %c in the
    // table.
    EXPECT_EQ(us.Format(QString(), monday), "3/5/07 2:07:09 PM");
    EXPECT_EQ(Formatter(kGerman).Format(QString(), monday), "05.03.07 14:07:09");
    // Built from a valid day and changed afterwards, because QDate returns 0 for the week day and
    // year day of an invalid date, which would leave tm_yday at -1.
    struct tm feb30 = Civil(2007, 2, 28);
    feb30.tm_mday = 30;
    EXPECT_EQ(us.Format("%x|%d", feb30), "|30");
}

TEST(TimeFormatter, IsoWeeksAndWeekBasedYears)
{
    // An ISO week belongs to the year that holds its Thursday. 1 January 2010 is a Friday, so it
    // falls in week 53 of 2009; 31 December 2012 is a Monday and opens week 1 of 2013.
    CTimeFormatter f = Formatter(kEnglishUS);
    struct Case {
        int y, m, d;
        const char* expected; // %G-%V %g
    } cases[] = {
        {2010, 1, 1, "2009-53 09"}, {2012, 12, 31, "2013-01 13"}, {2008, 12, 29, "2009-01 09"},
        {2005, 1, 1, "2004-53 04"}, {2020, 12, 31, "2020-53 20"}, {2021, 1, 3, "2020-53 20"},
        {2021, 1, 4, "2021-01 21"}, {2007, 3, 5, "2007-10 07"},   {2000, 2, 29, "2000-09 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.Format("%G-%V %g", Civil(c.y, c.m, c.d)), c.expected) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(f.Format("%#G-%#V %#g", Civil(2010, 1, 1)), "2009-53 9");

    // Every numeric conversion agrees with the C library, day by day over decades.
    std::setlocale(LC_TIME, "C");
    // Conversions that take text from the locale, such as %A, %p or %x, are left out, since their
    // output need not match the C library's.
    const char* conversions[] = {"%C", "%d", "%e", "%G", "%g", "%H", "%I", "%j", "%k", "%l", "%M", "%m",
                                 "%U", "%u", "%V", "%W", "%w", "%Y", "%y", "%D", "%F", "%R", "%T", "%S"};
    int mismatches = 0;
    // The limit is tested once per day, so the day that reaches five mismatches still runs through
    // its remaining conversions before the loop ends.
    for (QDate d(1995, 1, 1); d <= QDate(2035, 12, 31) && mismatches < 5; d = d.addDays(1)) {
        // The time of day is derived from the date, so hours 0 to 23 come up without a further
        // loop: day 24 gives hour 0, day 31 gives hour 7.
        const struct tm t = Civil(d.year(), d.month(), d.day(), d.day() % 24, d.month() * 4, d.dayOfYear() % 60);
        for (const char* conv : conversions) {
            char expected[64];
            std::strftime(expected, sizeof expected, conv, &t);
            if (f.Format(conv, t) != QString::fromLatin1(expected)) {
                ADD_FAILURE() << d.toString(Qt::ISODate).toStdString() << " " << conv << " gives "
                              << f.Format(conv, t).toStdString() << ", C library " << expected;
                ++mismatches;
            }
        }
    }
}

// The records the families hand the formatter are built from the civil fields alone: week and year day
// as the calendar has them, whatever type the date came in.
TEST(TimeFormatter, CalendarRecordsOfDateTypes)
{
    int mismatches = 0;
    // The range crosses two year ends and 29 February 2000, so year days are checked up to day 366
    // of a leap year and again after the reset to 1 January.
    for (QDate d(1999, 12, 25); d <= QDate(2001, 3, 5) && mismatches < 5; d = d.addDays(1)) {
        const int h = d.day() % 24, mi = d.month() * 4, s = d.dayOfYear() % 60;
        const struct tm expected = Civil(d.year(), d.month(), d.day(), h, mi, s);
        const CivilTime civil{d.year(), d.month(), d.day(), h, mi, s};
        const SystemTime record = SystemTimeOf(civil, 250);
        const struct tm fromCivil = CalendarTmOf(civil), fromRecord = CalendarTmOf(record);
        for (const struct tm* t : {&fromCivil, &fromRecord}) {
            // Both records must match in every field compared here, with tm_isdst at 0, so no
            // daylight saving state enters them.
            const bool same = t->tm_year == expected.tm_year && t->tm_mon == expected.tm_mon &&
                              t->tm_mday == expected.tm_mday && t->tm_hour == h && t->tm_min == mi && t->tm_sec == s &&
                              t->tm_wday == expected.tm_wday && t->tm_yday == expected.tm_yday && t->tm_isdst == 0;
            if (!same) {
                ADD_FAILURE() << d.toString(Qt::ISODate).toStdString() << ": week day " << t->tm_wday << ", year day "
                              << t->tm_yday;
                ++mismatches;
            }
        }
        EXPECT_EQ(record.wDayOfWeek, d.dayOfWeek() % 7) << d.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(record.wMilliseconds, 250);
        // Packs the date into one number for a single comparison: 29 February 2000 becomes
        // 20000229. Month and day stay below 100, so different dates cannot give the same number.
        EXPECT_EQ(record.wYear * 10000 + record.wMonth * 100 + record.wDay, d.year() * 10000 + d.month() * 100 + d.day());
    }
}

TEST(TimeFormatter, UtcOffsetAlternativeTimeAndTruncation)
{
    CTimeFormatter f = Formatter(kEnglishUS);
    const struct tm t = Civil(2007, 3, 5, 14, 7, 9);
    struct Offset {
        // Minutes east of UTC. For -30 the hour part is 0, so the sign has to come from the whole
        // offset to give -00:30.
        int minutes;
        const char* expected;
    } offsets[] = {{330, "+05:30"}, {-300, "-05:00"}, {0, "+00:00"},
                   {-30, "-00:30"}, {-210, "-03:30"}, {765, "+12:45"}};
    for (const Offset& o : offsets) {
        // An offset of 0 that has been set prints +00:00, unlike one never set, which prints
        // nothing.
        f.SetUtcOffset(o.minutes);
        EXPECT_EQ(f.Format("%z", t), o.expected) << o.minutes;
    }

    // '_' reads the alternative time record once there is one.
    CTimeFormatter g = Formatter(kEnglishUS);
    EXPECT_EQ(g.Format("%_H:%H", t), "14:14");
    g.SetAlternativeTime(Civil(2001, 12, 24, 6, 0, 0));
    // The flag applies to its own conversion only: the plain %H between the others still reads the
    // main time. It also combines with #.
    EXPECT_EQ(g.Format("%_H %H %#_d %_B|%_F", t), "06 14 24 December|2001-12-24");
    g.ClearAlternativeTime();
    EXPECT_EQ(g.Format("%_H", t), "14");

    // At most 255 characters; a name is cut at the end.
    EXPECT_EQ(g.Format(QString(300, u'x'), t).size(), CTimeFormatter::kMaxChars);
    // 250 characters plus the five of March make exactly 255, so nothing is cut yet.
    const QString cut = g.Format(QString(250, u'x') + "%B", t);
    EXPECT_EQ(cut, QString(250, u'x') + "March");
    // Three places are left after 252 characters: the month is cut to Mar and the year after it
    // adds nothing.
    EXPECT_EQ(g.Format(QString(252, u'x') + "%B%Y", t), QString(252, u'x') + "Mar");
    QString out;
    EXPECT_EQ(g.Format("%Y", t, out), 4);
    EXPECT_EQ(out, "2007");

    // Freed strings write nothing; numbers still print.
    g.FreeLocaleStrings();
    EXPECT_EQ(g.Format("[%A][%p]%d", t), "[][]05");
    EXPECT_TRUE(g.LocaleString(0).isNull());
    g.SetLocale(kEnglishUS);
    // Callers address strings by number, so these checks fix the order: Sunday's full name at 0,
    // Saturday's short name at 13, the short date pattern at 40.
    EXPECT_EQ(g.LocaleString(0), "Sunday");
    EXPECT_EQ(g.LocaleString(13), "Sat");
    EXPECT_EQ(g.LocaleString(40), "M/d/yy");
}

TEST(TimeFormatter, FileNameTemplates)
{
    FileNameParts parts;
    // Nothing set yet: codes insert nothing, text stays.
    EXPECT_EQ(ExpandFileNameTemplate(u"a@Fb@@", parts), "ab@");
    // Backslashes separate folders here just as slashes do further down. The extension is kept
    // without its dot and in its own case.
    parts.SetPath("C:\\Video\\clip.MTS");
    struct Case {
        const char* templ;
        const char* expected;
    } cases[] = {
        {"@f_@e", "clip_MTS"}, {"@F", "clip.MTS"}, {"@P", "C:\\Video\\clip.MTS"},
        {"@@", "@"},           {"@x", ""},         {"a@xb", "ab"},
        {"name@", "name"},     {"@@@f@", "@clip"}, {"Clip: @f (@e)", "Clip: clip (MTS)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandFileNameTemplate(QString::fromUtf8(c.templ), parts), c.expected) << c.templ;

    FileNameParts noExt;
    noExt.SetPath("/media/card/DCIM/MOV0001");
    EXPECT_EQ(ExpandFileNameTemplate(u"@f|@e|@F", noExt), "MOV0001||MOV0001");
    EXPECT_TRUE(noExt.extension.isNull());

    FileNameParts dotted;
    // Only the last dot of the file name splits off the extension; the dot in the folder name does
    // not count.
    dotted.SetPath("/home/u/dir.old/take.2.mov");
    EXPECT_EQ(dotted.nameWithoutExtension, "take.2");
    EXPECT_EQ(dotted.extension, "mov");

    // The path is kept to 259 characters; the output to 255.
    FileNameParts longPath;
    // The path has 1 + 300 + 4 = 305 characters, so the cut to 259 removes the .mts. The extension
    // is then null, which shows that the parts are taken from the shortened path.
    longPath.SetPath("/" + QString(300, u'a') + ".mts");
    EXPECT_EQ(longPath.fullPath.size(), 259);
    EXPECT_TRUE(longPath.extension.isNull());
    EXPECT_EQ(ExpandFileNameTemplate(u"@P@P", longPath).size(), 255);
    QString out = "pre";
    // This form appends, and the limit of 6 counts the text already there: pre takes three places,
    // leaving three for clip.
    ExpandFileNameTemplate(out, 6, u"@f", parts);
    EXPECT_EQ(out, "precli");
}

TEST(LocaleIds, TableMapsIdentifiersToLocalesBothWays)
{
    for (const LcidEntry& e : KnownLcids()) {
        auto locale = LocaleFromLcid(e.lcid);
        ASSERT_TRUE(locale) << std::hex << e.lcid;
        EXPECT_NE(locale->language(), QLocale::C) << e.name;
        // Compares the language part alone, the text before the first hyphen, so script and
        // territory may be spelled differently in the two names.
        EXPECT_TRUE(QString::fromLatin1(e.name).startsWith(locale->bcp47Name().section(u'-', 0, 0)))
            << e.name << " became " << locale->bcp47Name().toStdString();
        // Asks only for some identifier, not for the one started from.
        EXPECT_NE(LcidFromLocale(*locale), 0u) << e.name;
        // Every known locale has a day name, a date and a time with seconds to draw.
        CTimeFormatter f;
        f.SetLocale(e.lcid);
        EXPECT_FALSE(f.LocaleString(1).isEmpty()) << e.name;
        EXPECT_FALSE(f.Format("%x", Civil(2007, 3, 5)).isEmpty()) << e.name;
        const QString time = f.Format("%X", Civil(2007, 3, 5, 14, 7, 9));
        // 14:07:09 has six digits, or five as 2:07:09 on a 12-hour clock. Without seconds there
        // would be four at most. QChar::isDigit also accepts decimal digits of other scripts, so
        // locales with their own numerals pass too.
        EXPECT_GE(std::count_if(time.begin(), time.end(), [](QChar c) { return c.isDigit(); }), 5)
            << e.name << ": " << time.toStdString();
    }
    struct Case {
        const char* locale;
        LCID lcid;
    } cases[] = {{"en_US", 0x0409},      {"de_DE", 0x0407}, {"de_AT", 0x0C07}, {"es_ES", 0x0C0A},
                 {"sr_Latn_RS", 0x241A}, {"en_GB", 0x0809}, {"de_BE", 0x0407}, {"pt_PT", 0x0816}};
    // Belgian German is expected to give 0x0407, the same identifier as German in Germany, whereas
    // Austrian German has its own.
    for (const Case& c : cases) EXPECT_EQ(LcidFromLocale(QLocale(c.locale)), c.lcid) << c.locale;
    EXPECT_EQ(LcidFromLocale(QLocale::c()), 0u);
    EXPECT_FALSE(LocaleFromLcid(0x7FFF));
    EXPECT_EQ(LocaleFromLcid(LOCALE_USER_DEFAULT), QLocale::system());
    EXPECT_NE(GetUserDefaultLCID(), 0u);

    for (LCID rtl : {0x0401u, 0x040Du, 0x0429u, 0x0420u, 0x3801u}) EXPECT_TRUE(IsRightToLeftLocale(rtl)) << rtl;
    // An unknown identifier counts as left-to-right.
    for (LCID ltr : {0x0409u, 0x0407u, 0x0411u, 0x7FFFu}) EXPECT_FALSE(IsRightToLeftLocale(ltr)) << ltr;
}
