#pragma once
// Every new file the program writes (an export, a conversion, an extracted track, a capture, a split
// part) goes through CNewOutputFile, so that a failed, cancelled or killed job never leaves a file that
// looks finished under the final name and never destroys the file that was there:
//
//     CNewOutputFile out;
//     if (!out.Create(path)) return Fail(out.Error());    // errno; the final name is untouched
//     ... write through out.Fd() or out.WriteAt() ...     // positioned writes and reads are fine
//     if (!ok) return Fail(...);                          // going out of scope discards the file
//     if (!out.Commit()) return Fail(out.Error());        // only now does the final name change
//
// Create makes a new, empty file in the final file's folder that no other program sees under any name
// (or, where the file system cannot, a hidden uniquely named one), exclusively locked. Commit flushes it
// to the disk, closes it (checking the close) and renames it over the final name in one step. Discard,
// or destruction without Commit, removes it; a process killed on the way leaves the final name as it was.
// So a caller never deletes the final path after a failure: that would delete the old file.
//
// Create refuses (Error() == ETXTBSY) a final file that another open of the program holds (a file
// being read, edited or written), whatever path that open used: an output never replaces a job's own
// input. A final path that is an existing character device (/dev/null) is written directly; a folder,
// FIFO, socket or block device is refused. A symbolic link is followed: the file it names is replaced.
// A replaced file's permission bits carry over to the new one.
//
// A live recording (a capture from a camera, its log) is the exception: what arrives cannot be had
// again, so CreateLive writes it under its own name from the first byte and keeps it whatever happens.
//
// Outputs of a graph go through the file writer (platform/graph/FileWriter.h), which commits when the
// run reached its end and every write succeeded; the AVI writer through vokt::avi::FileByteSink. Files
// changed in place (header stamps, chunk edits) are opened for writing and changed as they are.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/WriteBehind.h"

class CNewOutputFile {
public:
    CNewOutputFile();
    ~CNewOutputFile();
    CNewOutputFile(const CNewOutputFile&) = delete;
    CNewOutputFile& operator=(const CNewOutputFile&) = delete;
    CNewOutputFile(CNewOutputFile&& other) noexcept;
    CNewOutputFile& operator=(CNewOutputFile&& other) noexcept;

    // Opens the new file for writing and reading (an earlier one is discarded first). False with Error().
    bool Create(const QString& finalPath);
    // Creates the file under its final name, which must name no file yet, and writes it there; Commit
    // flushes and closes it, and Discard (or destruction) closes it and keeps what was written.
    bool CreateLive(const QString& finalPath);
    bool IsLive() const { return m_live; }
    // Puts what was written on the disk; false with Error(). Once flushed, the file is flushed again (here
    // or by Commit) only after a WriteAt: an owner that writes through Fd() after a flush flushes itself.
    bool Flush();
    bool IsOpen() const { return m_fd >= 0; }
    // The descriptor to write through (read-write, blocking); -1 when not open. Owned by this object.
    int Fd() const { return m_fd; }
    // The path given to Create.
    const QString& FinalPath() const { return m_finalPath; }
    // True when the output is a character device, written directly.
    bool IsDevice() const { return m_device; }

    // Writes every byte at the position; false with Error() (ENOSPC for a write that made no progress).
    bool WriteAt(uint64_t position, const void* data, size_t size);
    // Writes `head` and then `data` from the position, in one system call where the kernel takes it all.
    bool WriteAt(uint64_t position, const void* head, size_t headSize, const void* data, size_t size);

    // Flushes, closes and renames the file over the final name. False with Error(), the temporary file
    // removed and the final name as it was.
    bool Commit();
    // Closes and removes the temporary file; the final name stays as it was. Safe when not open.
    void Discard();

    // errno of the last failure, 0 when none.
    int Error() const { return m_error; }

    // Tests: take the hidden named temporary file that file systems without unnamed files get.
    static void UseNamedTemporaryFiles(bool named);

private:
    bool Fail(int e);
    void Reset();

    int m_fd = -1;
    bool m_device = false;
    bool m_anonymous = false; // created without a name (O_TMPFILE): linked in at commit
    bool m_live = false;      // written under its final name, kept when discarded
    bool m_flushed = false;   // on the disk: nothing written since the last flush
    QString m_finalPath;      // as given
    QByteArray m_target;      // the name that is replaced (a followed link's target), native
    QByteArray m_folder;      // its folder, native
    QByteArray m_base;        // its file name, native
    QByteArray m_tempName;    // the hidden name while one exists, native
    int m_error = 0;
    // The disk starts on what is written while the job goes on, so Commit's flush has little left to
    // wait for (made at the first write, stopped before the descriptor closes).
    std::unique_ptr<CWriteBehind> m_writeBehind;
};
