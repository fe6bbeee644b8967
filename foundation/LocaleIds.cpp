/*
 * Maps Windows locale identifiers to Qt locales and back through one constant table.
 * LocaleFromLcid finds an identifier by binary search, so a new entry must go in at its sorted
 * place; LcidFromLocale walks the whole table and relies on the same order to choose between
 * entries. The other functions build on these two.
 */
#include "foundation/LocaleIds.h"

#include <algorithm>

namespace {

// Sorted by identifier.
constexpr LcidEntry kLcids[] = {
    {0x0401, "ar_SA"},      {0x0402, "bg_BG"},  {0x0403, "ca_ES"},      {0x0404, "zh_TW"},      {0x0405, "cs_CZ"},
    {0x0406, "da_DK"},      {0x0407, "de_DE"},  {0x0408, "el_GR"},      {0x0409, "en_US"},      {0x040A, "es_ES"},
    {0x040B, "fi_FI"},      {0x040C, "fr_FR"},  {0x040D, "he_IL"},      {0x040E, "hu_HU"},      {0x040F, "is_IS"},
    {0x0410, "it_IT"},      {0x0411, "ja_JP"},  {0x0412, "ko_KR"},      {0x0413, "nl_NL"},      {0x0414, "nb_NO"},
    {0x0415, "pl_PL"},      {0x0416, "pt_BR"},  {0x0417, "rm_CH"},      {0x0418, "ro_RO"},      {0x0419, "ru_RU"},
    {0x041A, "hr_HR"},      {0x041B, "sk_SK"},  {0x041C, "sq_AL"},      {0x041D, "sv_SE"},      {0x041E, "th_TH"},
    {0x041F, "tr_TR"},      {0x0420, "ur_PK"},  {0x0421, "id_ID"},      {0x0422, "uk_UA"},      {0x0423, "be_BY"},
    {0x0424, "sl_SI"},      {0x0425, "et_EE"},  {0x0426, "lv_LV"},      {0x0427, "lt_LT"},      {0x0429, "fa_IR"},
    {0x042A, "vi_VN"},      {0x042B, "hy_AM"},  {0x042C, "az_Latn_AZ"}, {0x042D, "eu_ES"},      {0x042F, "mk_MK"},
    {0x0436, "af_ZA"},      {0x0437, "ka_GE"},  {0x0438, "fo_FO"},      {0x0439, "hi_IN"},      {0x043A, "mt_MT"},
    {0x043E, "ms_MY"},      {0x043F, "kk_KZ"},  {0x0441, "sw_KE"},      {0x0443, "uz_Latn_UZ"}, {0x0445, "bn_IN"},
    {0x0446, "pa_Guru_IN"}, {0x0447, "gu_IN"},  {0x0449, "ta_IN"},      {0x044A, "te_IN"},      {0x044B, "kn_IN"},
    {0x044C, "ml_IN"},      {0x044E, "mr_IN"},  {0x0450, "mn_MN"},      {0x0452, "cy_GB"},      {0x0456, "gl_ES"},
    {0x0462, "fy_NL"},      {0x0464, "fil_PH"}, {0x046E, "lb_LU"},      {0x0481, "mi_NZ"},      {0x0801, "ar_IQ"},
    {0x0804, "zh_CN"},      {0x0807, "de_CH"},  {0x0809, "en_GB"},      {0x080A, "es_MX"},      {0x080C, "fr_BE"},
    {0x0810, "it_CH"},      {0x0813, "nl_BE"},  {0x0814, "nn_NO"},      {0x0816, "pt_PT"},      {0x081A, "sr_Latn_RS"},
    {0x081D, "sv_FI"},      {0x0C01, "ar_EG"},  {0x0C04, "zh_HK"},      {0x0C07, "de_AT"},      {0x0C09, "en_AU"},
    {0x0C0A, "es_ES"},      {0x0C0C, "fr_CA"},  {0x0C1A, "sr_Cyrl_RS"}, {0x1001, "ar_LY"},      {0x1004, "zh_SG"},
    {0x1007, "de_LU"},      {0x1009, "en_CA"},  {0x100A, "es_GT"},      {0x100C, "fr_CH"},      {0x1401, "ar_DZ"},
    {0x1407, "de_LI"},      {0x1409, "en_NZ"},  {0x140C, "fr_LU"},      {0x1801, "ar_MA"},      {0x1809, "en_IE"},
    {0x1C01, "ar_TN"},      {0x1C09, "en_ZA"},  {0x200A, "es_VE"},      {0x2401, "ar_YE"},      {0x240A, "es_CO"},
    {0x241A, "sr_Latn_RS"}, {0x2801, "ar_SY"},  {0x280A, "es_PE"},      {0x281A, "sr_Cyrl_RS"}, {0x2C01, "ar_JO"},
    {0x2C0A, "es_AR"},      {0x3001, "ar_LB"},  {0x3401, "ar_KW"},      {0x3409, "en_PH"},      {0x340A, "es_CL"},
    {0x3801, "ar_AE"},      {0x3C01, "ar_BH"},  {0x4001, "ar_QA"},      {0x4009, "en_IN"},      {0x4409, "en_MY"},
    {0x4809, "en_SG"},
};

} // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const LcidEntry> KnownLcids() { return kLcids; }

std::optional<QLocale> LocaleFromLcid(LCID lcid)
{
    // The default and invariant identifiers have no table entry and must be handled before the
    // search, which would give an empty result for them.
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) return QLocale::system();
    if (lcid == LOCALE_INVARIANT) return QLocale::c();
    auto it = std::lower_bound(std::begin(kLcids), std::end(kLcids), lcid,
                               [](const LcidEntry& e, LCID id) { return e.lcid < id; });
    // The search stops at the first identifier not below the one asked for, so equality needs its
    // own test: 0x0500 lands on 0x0801 and gives an empty result.
    if (it == std::end(kLcids) || it->lcid != lcid) return std::nullopt;
    return QLocale(QString::fromLatin1(it->name));
}

// A round trip can change the identifier: 0x040A gives es_ES, which comes back as 0x0C0A.
LCID LcidFromLocale(const QLocale& locale)
{
    // A later match replaces exact, while languageOnly keeps the first entry of the language:
    // Spanish for Uruguay has no entry of its own and gets 0x040A. The script counts as well,
    // because sr_Latn_RS and sr_Cyrl_RS share language and territory; without it, Latin-script
    // Serbian would end at 0x281A, a Cyrillic entry.
    LCID exact = 0, languageOnly = 0;
    for (const LcidEntry& e : kLcids) {
        QLocale candidate(QString::fromLatin1(e.name));
        if (candidate.language() != locale.language()) continue;
        // Where two identifiers name one locale the later one is the current one (0x0C0A, 0x241A).
        if (candidate.territory() == locale.territory() &&
            (candidate.script() == locale.script() || locale.script() == QLocale::AnyScript))
            exact = e.lcid;
        // The primary entry of a language is its lowest identifier (sublanguage 1).
        if (languageOnly == 0) languageOnly = e.lcid;
    }
    return exact ? exact : languageOnly;
}

LCID GetUserDefaultLCID()
{
    LCID id = LcidFromLocale(QLocale::system());
    // A 0 means that no entry has the system locale's language, as with the C locale.
    return id ? id : 0x0409;
}

bool IsRightToLeftLocale(LCID lcid)
{
    auto locale = LocaleFromLcid(lcid);
    // An identifier without a locale counts as left to right.
    return locale && locale->textDirection() == Qt::RightToLeft;
}
