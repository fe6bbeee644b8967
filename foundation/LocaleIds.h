#pragma once
// Windows locale identifiers (as the settings store them) and the Qt locales that stand in for them.
#include <QLocale>
#include <QString>

#include <optional>
#include <span>

#include "platform/Types.h"

using LCID = DWORD;

constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

struct LcidEntry {
    LCID lcid;
    const char* name; // Qt locale name: language[_Script]_TERRITORY
};

// Every locale identifier the program knows, in identifier order.
std::span<const LcidEntry> KnownLcids();

// The locale for an identifier; the default identifiers give the user's locale, the invariant one
// the C locale. Empty for an identifier the table does not know.
std::optional<QLocale> LocaleFromLcid(LCID lcid);

// The identifier of a locale: its language and territory, else the language's primary entry, else 0.
LCID LcidFromLocale(const QLocale& locale);

// The user's locale as an identifier (English, United States when the user's locale has none).
LCID GetUserDefaultLCID();

// True when text of the locale runs right to left.
bool IsRightToLeftLocale(LCID lcid);
