/*
 * Turns an operation code and a file type into the texts and numbers a batch run needs.
 * ProcessNextFile asks BatchSkipText first and logs BatchOperationLine only for a file that was
 * let through, so the second function leans on the refusals of the first. The weighing functions
 * scale a size by a factor chosen per operation, and the last two functions shape the remaining
 * time and the logged text. Apart from the constant list there is no state here: results depend
 * only on the arguments.
 */
#include "batch/BatchOperation.h"

// The position in this list is not the operation code: index 2 holds BATCHOP_FIX_ASPECT_RATIO,
// whose code is 7, so go by the code field. A new operation needs the size raised here and in the
// header. A list shorter than its size still compiles and ends in an entry with code 0 and a null
// text.
const std::array<BatchOperationEntry, 16> kBatchOperations{{
    {BATCHOP_BURNIN_TIMESTAMP, "Burn-in Time Stamp"},
    {BATCHOP_BURNIN_METADATA, "Burn-in Metadata"},
    {BATCHOP_FIX_ASPECT_RATIO, "Fix Aspect Ratio of MOD/MPEG-2 PS files"},
    {BATCHOP_EXTRACT_AUDIO, "Extract Audio"},
    {BATCHOP_EXPORT_METADATA, "Export Metadata"},
    {BATCHOP_EXPORT_SUBTITLES, "Export Subtitles"},
    {BATCHOP_EXPORT_GPS_TRACK, "Export GPS Track"},
    {BATCHOP_TO_DVAVI_TYPE1, "Convert DV file to DV AVI Type 1"},
    {BATCHOP_TO_DVAVI_TYPE2, "Convert DV file to DV AVI Type 2"},
    {BATCHOP_TO_RAW_DV, "Convert DV file to Raw DV"},
    {BATCHOP_MODIFY_DV_METADATA, "Modify DV Metadata"},
    {BATCHOP_SPLIT_DVAVI, "Split DV AVI File"},
    {BATCHOP_SET_DATE_CREATED, "Set \"Date Created\" to Start Date/Time"},
    {BATCHOP_SET_DATE_MODIFIED, "Set \"Date Modified\" to Start Date/Time"},
    {BATCHOP_APPEND_START_TO_NAME, "Append Start Date/Time to file name"},
    {BATCHOP_FIX_PREMIERE_TC, "Fix Premiere Start Timecode in DV AVI"},
}};

namespace {

// The family words of the skip lines by file type.
enum Family { Dv1, Dv2, Raw, Hdv, Avc, Ps, Mp4, None };

// Types 4 and 5 share a family, as do 8 and 9. A number outside 1 to 9 becomes None, which no test
// in BatchSkipText matches, so it is not refused there.
Family FamilyOf(int type)
{
    switch (type) {
    case 1: return Dv1;
    case 2: return Dv2;
    case 3: return Raw;
    case 4:
    case 5: return Hdv;
    case 6: return Avc;
    case 7: return Ps;
    case 8:
    case 9: return Mp4;
    default: return None;
    }
}

// The prefix makes the result non-null whatever follows, and non-null is what marks a skip. The
// argument is read as Latin-1, so keep the literals to that character set.
QString Skip(const char* rest) { return QStringLiteral("File skipped - ") + QString::fromLatin1(rest); }

} // namespace

// A null QString, written {}, lets the file through; ProcessNextFile tests isNull(). A family
// without a line in a case passes, so a new family has to be considered in each case.
QString BatchSkipText(int op, int type)
{
    const Family f = FamilyOf(type);
    switch (op) {
    case BATCHOP_BURNIN_TIMESTAMP:
        if (f == Raw) return Skip("time stamping of Raw DV file type not currently supported");
        return {};
    case BATCHOP_BURNIN_METADATA:
        if (f == Raw) return Skip("burn-in of Raw DV file type not currently supported");
        return {};
    case BATCHOP_TO_DVAVI_TYPE1:
    case BATCHOP_TO_DVAVI_TYPE2:
        // Only the matching pair is refused: Type 1 to Type 1 stops here, while Type 2 to Type 1
        // and Raw DV to either type go on.
        if ((op == BATCHOP_TO_DVAVI_TYPE1 && f == Dv1) || (op == BATCHOP_TO_DVAVI_TYPE2 && f == Dv2))
            return Skip("conversion to same file type was requested");
        if (f == Hdv) return Skip("conversion of HDV M2T to DV AVI not currently supported");
        if (f == Avc) return Skip("conversion of AVCHD M2TS to DV AVI not currently supported");
        if (f == Ps) return Skip("conversion of MPEG-2 PS to DV AVI not currently supported");
        if (f == Mp4) return Skip("conversion of MP4/MOV to DV AVI not currently supported");
        return {};
    case BATCHOP_TO_RAW_DV:
        if (f == Raw) return Skip("conversion to same file type was requested");
        if (f == Hdv) return Skip("conversion of HDV M2T to Raw DV not currently supported");
        if (f == Avc) return Skip("conversion of AVCHD M2TS to Raw DV not currently supported");
        if (f == Ps) return Skip("conversion of MPEG-2 PS to Raw DV not currently supported");
        if (f == Mp4) return Skip("conversion of MP4/MOV to Raw DV not currently supported");
        return {};
    case BATCHOP_EXTRACT_AUDIO:
        // Tests the type itself, because 8 and 9 fall into the same family and only 9 is refused.
        if (type == 9) return Skip("audio extraction from DV MOV file type not currently supported");
        return {};
    case BATCHOP_MODIFY_DV_METADATA:
        if (f == Raw) return Skip("metadata modification of Raw DV file type not supported");
        if (f == Hdv) return Skip("metadata modification of HDV M2T file type not currently supported");
        if (f == Avc) return Skip("metadata modification of AVCHD M2TS file type not currently supported");
        if (f == Ps) return Skip("metadata modification of MPEG-2 PS file type not currently supported");
        if (f == Mp4) return Skip("metadata modification of MP4/MOV file type not currently supported");
        return {};
    // Of the named families only Ps is let through.
    case BATCHOP_FIX_ASPECT_RATIO:
        if (f == Dv1) return Skip("fixing aspect ratio of DV AVI Type 1 file type not supported");
        if (f == Dv2) return Skip("fixing aspect ratio of DV AVI Type 2 file type not supported");
        if (f == Raw) return Skip("fixing aspect ratio of Raw DV file type not supported");
        if (f == Hdv) return Skip("fixing aspect ratio of HDV M2T file type not currently supported");
        if (f == Avc) return Skip("fixing aspect ratio of AVCHD M2TS file type not currently supported");
        if (f == Mp4) return Skip("fixing aspect ratio of MP4/MOV file type not currently supported");
        return {};
    case BATCHOP_SPLIT_DVAVI:
        if (f == Raw) return Skip("splitting of Raw DV file type not supported");
        if (f == Hdv) return Skip("splitting of HDV M2T file type not currently supported");
        if (f == Avc) return Skip("splitting of AVCHD M2TS file type not currently supported");
        if (f == Ps) return Skip("splitting of MPEG-2 PS file type not currently supported");
        if (f == Mp4) return Skip("splitting of MP4/MOV file type not currently supported");
        return {};
    // Avc and Ps pass; they are the two families without a line here.
    case BATCHOP_EXPORT_GPS_TRACK:
        if (f == Dv1) return Skip("GPS Track export from DV AVI Type 1 file type not supported");
        if (f == Dv2) return Skip("GPS Track export from DV AVI Type 2 file type not supported");
        if (f == Raw) return Skip("GPS Track export from Raw DV file type not supported");
        if (f == Hdv) return Skip("GPS Track export from HDV M2T file type not currently supported");
        if (f == Mp4) return Skip("GPS Track export from MP4/MOV file type not currently supported");
        return {};
    case BATCHOP_FIX_PREMIERE_TC:
        if (f == Raw) return Skip("Raw DV file type does not support a Premiere start timecode");
        if (f == Hdv) return Skip("fixing Premiere start timecode in HDV M2T file type not currently supported");
        if (f == Avc) return Skip("AVCHD M2TS file type does not support a Premiere start timecode");
        if (f == Ps) return Skip("MPEG-2 PS file type does not support a Premiere start timecode");
        if (f == Mp4) return Skip("MP4/MOV file type does not support a Premiere start timecode");
        return {};
    default: return {};
    }
}

// Expects a type that BatchSkipText has let through for the same operation; the two-way choices
// below do not tell other types apart.
QString BatchOperationLine(int op, int type)
{
    switch (op) {
    case BATCHOP_BURNIN_TIMESTAMP:
        // The DV AVI line has always been spelt this way; log readers match it.
        return type == 1 || type == 2 ? QStringLiteral("Buring-in the Time Stamp ...")
                                      : QStringLiteral("Burning-in the Time Stamp ...");
    case BATCHOP_BURNIN_METADATA: return QStringLiteral("Burning-in metadata ...");
    case BATCHOP_TO_DVAVI_TYPE1:
        // Type 3 is Raw DV. The other branch can say Type 2 because a Type 1 source was already
        // refused as the same type.
        return type == 3 ? QStringLiteral("Converting from Raw DV to AVI Type 1 ...")
                         : QStringLiteral("Converting from AVI Type 2 to AVI Type 1 ...");
    case BATCHOP_TO_DVAVI_TYPE2:
        return type == 3 ? QStringLiteral("Converting from Raw DV to AVI Type 2 ...")
                         : QStringLiteral("Converting from AVI Type 1 to AVI Type 2 ...");
    // The skip rules leave types 1 and 2, so the type number itself completes the text.
    case BATCHOP_TO_RAW_DV: return QStringLiteral("Converting from AVI Type %1 to Raw DV ...").arg(type);
    case BATCHOP_EXTRACT_AUDIO: return QStringLiteral("Extracting audio ...");
    case BATCHOP_MODIFY_DV_METADATA: return QStringLiteral("Modifying DV metadata ...");
    case BATCHOP_SPLIT_DVAVI: return QStringLiteral("Splitting DV AVI File ...");
    case BATCHOP_FIX_PREMIERE_TC: return QStringLiteral("Fixing Premiere start timecode ...");
    default: return {};
    }
}

// The case numbers are BatchOperation codes: 0 and 1 are the burn-ins, 5 extracts audio, 9 and 10
// export metadata and subtitles.
int64_t WeighHdvUnits(int op, int64_t x)
{
    switch (op) {
    case 0:
    // Multiplying before dividing keeps the fraction: 5 gives 70 / 10 = 7, whereas 14 / 10 taken
    // first would be 1.
    case 1: return x * 14 / 10;
    case 5: return x * 8 / 20;
    case 9:
    case 10: return x / 8;
    default: return 0;
    }
}

// GPS export, code 11, has a weight here and none in WeighHdvUnits, in step with BatchSkipText,
// which refuses it for HDV and lets AVCHD through.
int64_t WeighAvcUnits(int op, int64_t x)
{
    switch (op) {
    case 0:
    case 1: return x * 30 / 10;
    case 5: return x / 10;
    case 9:
    case 10:
    case 11: return x / 8;
    default: return 0;
    }
}

// Code 7, the aspect repair, has a weight only in this function, as Ps is the one named family
// that BatchSkipText lets through for it.
int64_t WeighPsUnits(int op, int64_t x)
{
    switch (op) {
    case 0:
    case 1: return x * 6;
    case 5:
    case 7:
    case 9:
    case 10:
    case 11: return x;
    default: return 0;
    }
}

// The run passes the codec value from OpenInputFile as k. For the burn-ins, x = 100 weighs 1200
// when k is 1, 400 when k is 0 or 2, and 100 otherwise.
int64_t WeighFileSize(int op, int k, int64_t x)
{
    switch (op) {
    case 0:
    case 1: return k == 1 ? x * 12 : (k == 0 || k == 2) ? x * 4 : x;
    case 5: return x / 10;
    case 9:
    case 10: return x / 8;
    default: return 0;
    }
}

// Gives the same numbers as WeighFileSize does for k 0 or 2.
int64_t WeighMp4Rule(int op, int64_t x)
{
    switch (op) {
    case 0:
    case 1: return x * 4;
    case 5: return x / 10;
    case 9:
    case 10: return x / 8;
    default: return 0;
    }
}

// From one minute up, the minutes shown are one more than the whole minutes left: 180 seconds
// reads as 4 minutes.
QString RemainingTimeText(int64_t r)
{
    const int64_t h = r / 3600;
    const int64_t m = (r / 60) % 60;
    const int64_t s = r - 60 * (r / 60);
    auto plural = [](int64_t n) { return n == 1 ? QString() : QStringLiteral("s"); };
    // Adding one to 59 would show 60 minutes, so the hour goes up instead: r = 7150 has h 1 and m
    // 59 and gives "2 Hours 0 Mins Remaining".
    if (h >= 1 && m == 59)
        return QStringLiteral("%1 Hour%2 %3 Min%4 Remaining").arg(h + 1).arg(plural(h + 1)).arg(0).arg(plural(0));
    if (h >= 1)
        return QStringLiteral("%1 Hour%2 %3 Min%4 Remaining")
            .arg(h)
            .arg(plural(h))
            .arg(m + 1)
            .arg(m == 0 ? QString() : QStringLiteral("s"));
    // m + 1 is at least 2 here, so the plural can be fixed.
    if (m >= 1) return QStringLiteral("%1 Minutes Remaining").arg(m + 1);
    // Shows steps of five: 2 to 6 become 5, 7 to 11 become 10, and 59 becomes 60.
    if (s >= 2) return QStringLiteral("%1 Seconds Remaining").arg((s + 3) / 5 * 5);
    return {};
}

QString FormatLogLine(const QString& text)
{
    QString t = text;
    // Breaks are held as a single LF while wrapping, so each is one character to test for; the
    // last replacement puts the CR back.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const qsizetype n = t.size();
    if (n > 120) {
        int column = 0;
        // Swapping a space for LF keeps the length, so n stays valid. The last character is not
        // examined, so a trailing space does not open an empty line.
        for (qsizetype i = 0; i + 1 < n; ++i) {
            ++column;
            // Breaks at the first space beyond column 120, so words stay whole and a line can run
            // longer than 120 characters.
            if (t[i] == u' ' && column > 120) t[i] = u'\n';
            if (t[i] == u'\n') {
                column = 0;
                // With fewer than 120 characters left, no later space can get past column 120.
                if (n - i - 1 < 120) break;
            }
        }
    }
    // Done after the wrapping, so U+FFA0 holds its neighbours together where a plain space could
    // have been broken.
    t.replace(QChar(0xFFA0), QChar(u' '));
    t.replace(QStringLiteral("\n"), QStringLiteral("\r\n> "));
    // The closing CR LF carries no "> " marker; an empty text becomes just this line end.
    return t + QStringLiteral("\r\n");
}
