/*
 * Formats one finished DV file as a CSV row and appends it to an open list. AppendEditorBatchRow
 * has EditorBatchRowText build the line, with free text quoted by CsvField, and writes it at an
 * offset that the caller keeps between rows.
 */
#include "dv/EditorBatchList.h"

#include <QStringList>

#include "platform/NewOutputFile.h"

namespace {
QString CsvField(const QString& v)
{
    // Only values with a comma, quote or line break are quoted; inner quotes are doubled, so a"b
    // becomes "a""b".
    if (!v.contains(u',') && !v.contains(u'"') && !v.contains(u'\n') && !v.contains(u'\r')) return v;
    QString q = v;
    q.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + q + u'"';
}
} // namespace

QString EditorTimecodeText(const std::array<int32_t, 4>& tc, bool dropFrame)
{
    if (tc[0] < 0) return QStringLiteral("--:--:--:--");
    return QString::asprintf(dropFrame ? "%02d:%02d:%02d;%02d" : "%02d:%02d:%02d:%02d", tc[0], tc[1], tc[2], tc[3]);
}

QString EditorBatchRowText(const EditorBatchRow& row, int32_t centuryPivot)
{
    QString date, time;
    // Date and time go together: if either is missing, both columns stay empty but keep their
    // commas.
    if (row.year >= 0 && row.hours >= 0) {
        // With a pivot of 90, year 89 becomes 2089 and year 90 becomes 1990.
        const int32_t year = row.year < centuryPivot ? 2000 + row.year : 1900 + row.year;
        date = QString::asprintf("%04d-%02d-%02d", year, row.month, row.day);
        time = QString::asprintf("%02d:%02d:%02d", row.hours, row.minutes, row.seconds);
    }
    return QStringList{CsvField(row.reel), EditorTimecodeText(row.startTc, row.dropFrame),
                       EditorTimecodeText(row.endTc, row.dropFrame), CsvField(row.file), date, time}
               .join(u',') +
           QStringLiteral("\r\n");
}

bool AppendEditorBatchRow(CNewOutputFile& list, uint64_t& written, const EditorBatchRow& row, int32_t centuryPivot)
{
    if (!list.IsOpen()) return false;
    const QByteArray utf8 = EditorBatchRowText(row, centuryPivot).toUtf8();
    if (!list.WriteAt(written, utf8.constData(), size_t(utf8.size()))) return false;
    // The offset stays put on failure, so the next row overwrites a partly written one.
    written += uint64_t(utf8.size());
    return true;
}
