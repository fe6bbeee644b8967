// The log of a run: the pane of the window and "Batch-log.txt" in the output folder, one logical line at
// a time, with the header, the summary and the metadata-source lines.
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "batch/BatchDialog.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

namespace {

// The clock is read once, so date and time cannot fall on different sides of midnight. The date
// follows the system's short format, while the time is written in 24-hour form whatever the
// locale.
QString DateAndTime(const char* prefix)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale = QLocale::system();
    return QString::fromLatin1(prefix) + locale.toString(now.date(), QLocale::ShortFormat) +
           QStringLiteral(" at ") + now.time().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

// Both "/out" and "/out/" with the input "/in/a.dv" give "/out/a.dv". An empty folder would give
// "/a.dv", in the root, so the folder must be set beforehand.
QString CBatchDialog::MakeOutputPath(const QString& folder, const QString& input)
{
    QString out = folder;
    if (!out.endsWith(u'/')) out += u'/';
    return out + GetFileNamePart(input);
}

QString CBatchDialog::LogPaneText() const
{
    // Without the line break that ends the last line.
    QString text = m_log->toPlainText();
    // Only one break is removed, so an empty line logged last still shows in the result.
    if (text.endsWith(u'\n')) text.chop(1);
    return text;
}

// Writes one entry to the pane and, while a log file is open, to the file. Without a file it still
// works, and the text then goes to the pane alone.
void CBatchDialog::Log(const QString& text)
{
    const QString line = FormatLogLine(text);
    // The pane shows the same text, each line ended by a line break and the caret after the last one.
    // (Appending a paragraph would drop an empty first line: the edit merges it into its empty document.)
    QString shown = line;
    // Only the pane's copy is changed; the file receives the line with its CR LF pairs intact.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A cursor of its own on the document inserts at the end, so text the user has selected in the
    // pane is not replaced.
    QTextCursor end(m_log->document());
    end.movePosition(QTextCursor::End);
    end.insertText(shown);
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
    // A failed write does not stop the run.
    if (m_logFile) WriteFileAnsi(int(line.size()), m_logFile, line);
}

// Checks the run's folder, creates the log file and writes its header. False means that no log
// file is open and that the user has already been told why. m_runFolder, m_op and m_opText must be
// set before the call.
bool CBatchDialog::OpenBatchLog()
{
    if (m_logFile) {
        CloseFileHandle(m_logFile);
        m_logFile = nullptr;
    }
    m_logPath.clear();
    const QString error = QStringLiteral("Error!");
    const QFileInfo info(m_runFolder);
    if (m_runFolder.isEmpty() || !info.exists()) {
        CMessageBoxService::Show(this, QStringLiteral("Output folder does not exist"), error, MB_OK | MB_ICONSTOP);
        return false;
    }
    if (!info.isDir()) {
        CMessageBoxService::Show(this, QStringLiteral("Output folder is not a folder"), error, MB_OK | MB_ICONSTOP);
        return false;
    }
    // Trailing slashes are dropped so that "/out//" gives "/out/Batch-log.txt"; the size test
    // keeps a lone "/" from becoming empty.
    QString path = m_runFolder;
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    path += QStringLiteral("/Batch-log.txt");
    // May change path in place, so the creation, m_logPath and the header line below all use the
    // name it leaves.
    MakeUniqueFileName(path);
    m_logFile = CreateFileForWrite(path);
    if (!m_logFile) {
        CMessageBoxService::Show(this, QStringLiteral("Failed to create batch log file - ") + GetLastErrorText(),
                                 QStringLiteral("Warning!"), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    // Set only once the file exists, so after a failure LogPath() stays empty. The Log calls that
    // follow need m_logFile already open to reach the file.
    m_logPath = path;
    Log(QStringLiteral("VOKT Pro - Batch processing log file"));
    Log(QStringLiteral("Log pathname: ") + path);
    Log(QStringLiteral("Operation: ") + m_opText);
    Log(DateAndTime("Started on "));
    if (ChangesInputFiles(m_op)) {
        Log(QString());
        Log(QStringLiteral("Note: This operation directly modifies the INPUT files, so there\r\nare no separate "
                           "output files. The output folder will only contain\r\nthe log file."));
    }
    return true;
}

// Writes the closing lines and closes the log file, then warns about failures. Later Log calls
// reach the pane only, since the handle is null from then on.
void CBatchDialog::LogSummary()
{
    // Files begun that did not succeed count as failed: 5 begun and 3 successful give 2. The lower
    // bound keeps the count from going negative.
    const int failed = std::max(0, m_fileNumber - m_successCount);
    if (m_logFile) {
        Log(QString());
        Log(DateAndTime("Finished on "));
        Log(QStringLiteral("%1 file%2 successfully processed, %3 failed")
                .arg(m_successCount)
                .arg(m_successCount == 1 ? QString() : QStringLiteral("s"))
                .arg(failed));
        CloseFileHandle(m_logFile);
        m_logFile = nullptr;
    }
    // After an abort the box is left out, though the log still gives the count. It does not depend
    // on the log file being open.
    if (failed > 0 && !m_aborted) {
        // The same words fill two places, giving "1 file was not processed" or "3 files were not
        // processed" and the matching "while the file was" or "while the files were".
        const QString was = failed == 1 ? QStringLiteral(" was") : QStringLiteral("s were");
        CMessageBoxService::Show(
            this,
            QStringLiteral("WARNING: %1 file%2 not processed. This might be due to the chosen operation being "
                           "unsupported for the file-type, or an error may have occured while the file%3 being "
                           "processed.\n\nPlease check the contents of the \"Output log\" pane for more detail.")
                .arg(failed)
                .arg(was, was),
            QStringLiteral("Warning"), MB_OK | MB_ICONEXCLAMATION);
    }
}

void CBatchDialog::LogMetadataSource(const QString& sidePath, int kind)
{
    // Kinds count from 1, so kind 4 reads entry 3, "MOI". The order of the words is therefore
    // fixed by the kind numbers, and a kind outside 1 to 8 is logged as "Unknown".
    static const char* const kWords[] = {"None available", "Embedded", "File Header", "MOI", "MPL", "THM",
                                         "Filesystem Date Created", "Filesystem Date Modified"};
    const QString word = kind >= 1 && kind <= 8 ? QString::fromLatin1(kWords[kind - 1]) : QStringLiteral("Unknown");
    Log(QStringLiteral("Metadata Source: ") + word);
    // Only kinds 4 to 6 name a companion file; for the others sidePath is ignored.
    if (kind == 4) Log(QStringLiteral("MOI File: ") + sidePath);
    if (kind == 5) Log(QStringLiteral("MPL File: ") + sidePath);
    if (kind == 6) Log(QStringLiteral("THM File: ") + sidePath);
}
