// The operations that change the input files themselves, one file per message so that Abort acts
// between files: the start timecode editors read, the start date and time in the file name, and the
// file's modification date.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "batch/BatchDialog.h"
#include "batch/BatchWorkers.h"
#include "controls/DragDropListCtrl.h"
#include "foundation/ErrorTexts.h"
#include "jobs/ExportJobs.h"
#include "options/AppSettings.h"

// Ends a file whose work was done within the message itself, with no job to wait for. The success
// is counted first, then the work is shown as one finished step of one, and the run goes on by
// posting WM_BATCH_NEXTFILE instead of calling the next file directly, so other messages get their
// turn between files.
void CBatchDialog::FinishSynchronous(bool success)
{
    if (success) ++m_successCount;
    m_jobLength = 1;
    ShowRemainingTime(1, true);
    PumpMessages();
    m_jobStarted = true;
    // Read only after PumpMessages, so an abort flagged while messages were pumped ends the run
    // here and no further file is started.
    if (m_abortFlag)
        AbortBatch();
    else
        PostMessage(this, WM_BATCH_NEXTFILE, 0, 0);
}

// Reads the timecode of frame 0 and writes it back through WriteTdatTimecode into the same file.
// Each outcome becomes one log line, and a file without a timecode gets a warning but still counts
// as not processed. The error text is put into the line at once, before Close or another call can
// change the last error.
void CBatchDialog::FixPremiereTimecode()
{
    CDVFile file;
    int32_t reason = 0;
    QString line;
    if (file.Open(m_inputPath, true, &reason) == kNoFile) {
        if (reason == DVOPEN_CANNOT_OPEN)
            line = QStringLiteral("ERROR: Failed to open input file - ") + GetLastErrorText();
        else if (reason == DVOPEN_READ_FAILED)
            line = QStringLiteral("ERROR: Failed to read input file - ") + GetLastErrorText();
        else
            line = QStringLiteral("ERROR: Unrecognised input file format");
    } else {
        int32_t h = 0, m = 0, s = 0, f = 0, df = 0;
        if (!file.GetFrameTimecode(0, h, m, s, f, df)) {
            line = QStringLiteral(
                "WARNING: Timecode not found in DV metadata - Premiere start timecode not fixed");
        } else {
            switch (file.WriteTdatTimecode(h, m, s, f, df != 0)) {
            case 0: line = QStringLiteral("Fixed"); break;
            case 2: line = QStringLiteral("ERROR: Failed to read input file - ") + GetLastErrorText(); break;
            case 3: line = QStringLiteral("ERROR: Failed to write input file - ") + GetLastErrorText(); break;
            default: line = QStringLiteral("ERROR: Unrecognised input file format"); break;
            }
        }
    }
    Log(line);
    file.Close();
    // Success is judged by the log text itself, so a change to the word "Fixed" above has to be
    // made here too.
    FinishSynchronous(line == QStringLiteral("Fixed"));
}

// Finds the start date and time for a file, or returns false with error filled in for the log. The
// DV types take their source from the settings and are adjusted at the end; the other types return
// from inside the switch, because adjusting them again below would shift them twice.
bool CBatchDialog::StartDateTime(const QString& path, DVFileType type, QDateTime& when, QString& error)
{
    const AppSettings& s = *m_settings;
    int source = 0;
    switch (type) {
    case DVFT_AVI_TYPE1:
    case DVFT_AVI_TYPE2:
    case DVFT_RAW_DV: source = s.MsDVAVI; break;
    case DVFT_DV_MOV: source = s.MsDVMOV; break;
    default: {
        // The other families date a file as their export dates its first row, adjusted there.
        const ExportStartDate start = ReadExportStartDate(s, path, type);
        if (start.failure.step == SetupStep::Open) {
            error = SetupFailureText(start.failure);
            return false;
        }
        if (!start.found) {
            error = QStringLiteral("ERROR: Start date/time not found in the file's metadata");
            return false;
        }
        when = start.when;
        return true;
    }
    }
    if (source == 7 || source == 8) {
        int64_t fileTime = 0;
        if (!ReadFileTime(path, source == 7, &fileTime)) {
            error = QStringLiteral("ERROR: Failed to read the file's date - ") + GetLastErrorText();
            return false;
        }
        // 100 ns since 1601 (UTC), shown in local time as the file manager shows it.
        const int64_t unixMs = (fileTime - 116444736000000000LL) / 10000;
        // The constant is the span from 1601 to 1970 in 100 ns steps, and 10000 such steps make a
        // millisecond: 116444736010000000 leaves 10000000, which is 1000 ms, one second after the
        // start of 1970.
        when = QDateTime::fromMSecsSinceEpoch(unixMs).toLocalTime();
    } else {
        CDVFile file;
        if (file.Open(path, false) == kNoFile) {
            error = QStringLiteral("ERROR: Failed to open input file - ") + GetLastErrorText();
            return false;
        }
        int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
        uint8_t zone = 0;
        const bool ok = file.GetRecordingDateTime(y, mo, d, h, mi, se, zone);
        file.Close();
        if (!ok) {
            error = QStringLiteral("ERROR: Start date/time not found in the file's metadata");
            return false;
        }
        when = QDateTime(QDate(y, mo, d), QTime(h, mi, se));
    }
    // Years, months and days are added by the calendar, in that order, and the order matters: 30
    // January 2024 plus one month and one day gives 29 February, then 1 March, while adding the
    // day first would end on 29 February.
    if (s.MsTAdj)
        when = when.addYears(s.MsTAdjYe).addMonths(s.MsTAdjMo).addDays(s.MsTAdjDa).addSecs(
            int64_t(s.MsTAdjHo) * 3600 + int64_t(s.MsTAdjMi) * 60 + s.MsTAdjSe);
    // An impossible recorded date, such as 30 February, makes an invalid QDateTime that stays
    // invalid through the adjustment, so one test here covers both steps.
    if (!when.isValid()) {
        error = QStringLiteral("ERROR: Start date/time not found in the file's metadata");
        return false;
    }
    return true;
}

// Gets the start time, then either renames the file or sets its modification date, depending on
// m_op. Each path logs one line and reaches FinishSynchronous, without which no message for the
// next file would be posted.
void CBatchDialog::FileNameOrDate()
{
    QDateTime when;
    QString error;
    bool success = false;
    if (!StartDateTime(m_inputPath, m_inputType, when, error)) {
        Log(error);
    } else if (m_op == BATCHOP_APPEND_START_TO_NAME) {
        // The same "yy-mm-dd hh.mm.ss" ending the metadata change reads back from a name.
        QString target = m_inputPath;
        // The extension is taken before StripExtension changes target in place. With a start of 5
        // March 2024, 14:07:09, "clip.avi" becomes "clip 24-03-05 14.07.09.avi"; a null extension
        // adds no trailing dot.
        const QString ext = GetExtensionPart(target);
        StripExtension(target);
        target += u' ' + when.toString(QStringLiteral("yy-MM-dd hh.mm.ss"));
        if (!ext.isNull()) target += u'.' + ext;
        // The limits below count encoded bytes, not characters, so a name with accented letters
        // reaches them sooner. The path limit leaves room for the closing zero byte.
        const QByteArray from = QFile::encodeName(m_inputPath), to = QFile::encodeName(target);
        // Never replaces an existing file, even one that appears meanwhile.
        if (GetFileNamePart(target).toUtf8().size() > 255 || to.size() >= 4096) {
            Log(QStringLiteral("ERROR: The new file name is too long for this system"));
        } else if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                Log(QStringLiteral("ERROR: A file named \"%1\" exists already - file not renamed")
                        .arg(GetFileNamePart(target)));
            else {
                // Must come before the message is built, as GetLastErrorText would otherwise
                // report an older error and further calls could overwrite errno.
                SetLastErrorFromErrno();
                Log(QStringLiteral("ERROR: Failed to rename file - ") + GetLastErrorText());
            }
        } else {
            // The row has to follow the rename, or the list would go on showing a path that no
            // longer exists.
            m_list->topLevelItem(m_currentRow)->setText(0, target);
            Log(QStringLiteral("Renamed to: %1").arg(GetFileNamePart(target)));
            success = true;
        }
    } else {
        const QDate d = when.date();
        const QTime t = when.time();
        if (SetFileWriteTime(m_inputPath, d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second())) {
            Log(QStringLiteral("Date Modified set to %1").arg(when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
            success = true;
        } else {
            Log(QStringLiteral("ERROR: Failed to set Date Modified - ") + GetLastErrorText());
        }
    }
    FinishSynchronous(success);
}
