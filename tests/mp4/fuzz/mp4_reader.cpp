// Fuzz target: any bytes opened as an MP4/MOV file, then every question the program asks of such a file.
#include <QString>
#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "foundation/FileAccess.h"
#include "mp4/MP4RawReader.h"

namespace
{

// The answers are ignored: a run fails only by crashing, hanging or tripping a sanitizer.
void Exercise(CMP4RawReader &reader)
{
    QString codec, profile, layout;
    int64_t ms, frames, duration;
    int32_t w, h, ax, ay, rot, mode, scan, ch, kind, rate, bits, kbps, a, b, c;
    uint32_t num, den;
    reader.GetVideoFormatInfo(&codec, &profile, &ms, &frames, &w, &h, &ax, &ay, &rot, &num, &den, &mode, &scan);
    reader.GetFileInfo(&ch, &kind, &profile, &rate, &bits, &kbps, &layout);
    reader.GetCameraName();
    reader.GetDuration(&duration);
    reader.GetAacConfig(&a, &b, &c);
    reader.GetAudioKind();
    NmeaFix fix;
    reader.GetGpsFix(0, &fix);
    CMP4Movie *movie = reader.GetMovie();
    if (!movie)
        return;
    movie->GetCreationFileTime();
    for (const auto &track : movie->Tracks()) {
        track->IsNmeaTrack();
        track->ParseNmeaSample(1, &fix);
        CMP4SampleTable *table = track->GetSampleTable();
        CMP4SampleTimeTable *times = track->GetTimeTable();
        // At most the first 64 samples are asked about, from the last to the first, so these
        // lookups do not run in file order.
        int32_t count = std::min(table->GetSampleCount(), 64);
        bool found;
        for (int32_t i = count - 1; i >= 0; --i) {
            table->GetSampleOffset(i);
            table->GetContiguousRun(i, 64);
            times->GetSampleAtTime(times->GetSampleTime(i));
            times->GetSampleDuration(i, &found);
            track->GetSyncTable()->GetNextKeyFrame(i);
        }
        // A time past the end of any table.
        times->GetSampleAtTime(INT64_MAX);
        // A delivery thread's pass: forward in runs of frames, keeping its place in the chunk runs.
        CMP4SampleTable::ChunkCursor cursor;
        for (int32_t i = 0, steps = 0; i < table->GetSampleCount() && steps < 256; ++steps) {
            table->GetSampleOffset(i, &cursor);
            // Moves on by at least one sample even when the run comes back as 0, and the step
            // limit bounds the work on huge tables.
            i += std::max(1, table->GetContiguousRun(i, 4096, &cursor));
        }
        // What the edit list shows: one pass over the samples, so only over tables of a sane length.
        if (table->GetSampleCount() <= (1 << 16))
            track->CountShownSamples();
        track->IsShownTime(times->GetSampleTime(0));
        CMP4SampleFormat *format = track->GetFormat();
        CMediaType mt;
        for (int i = 0; format->GetMediaType(i, &mt); ++i) {
            // The handler is fetched only after the type has been accepted, and afresh for each
            // type.
            if (!format->SetMediaType(mt) || !format->GetHandler())
                continue;
            FormatHandler *handler = format->GetHandler();
            int32_t capacity = handler->OutputBufferSize(track->GetBufferSampleSize());
            // The size derives from the file's own data. A negative one would turn into a huge
            // size_t below, and the upper limit of 16 MiB keeps one input from exhausting memory.
            if (capacity <= 0 || capacity > (1 << 24))
                continue;
            // Exactly the size the handler asked for, so a write past it lands outside the
            // allocation, where a sanitizer can see it.
            std::vector<uint8_t> out(static_cast<size_t>(capacity), 0);
            handler->OnStreamStart();
            for (int32_t s = 0; s < std::min(count, 4); ++s)
                handler->ReadSample(out.data(), capacity, movie, int64_t(table->GetSampleOffset(s)),
                                    table->GetSampleSize(s));
        }
    }
}

} // namespace

// Puts the input into an in-memory file, so the reader works on a real descriptor without touching
// the disk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("mp4", 0);
    if (fd < 0)
        return 0;
    // An empty input skips the write and is still opened; a short write drops the input, as the
    // reader would see a different file.
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    FileHandle h = FileHandleFromDescriptor(fd);
    {
        // The inner scope destroys the reader before the handle it was opened on is closed.
        CMP4RawReader reader;
        if (SUCCEEDED(reader.Open(h)))
            Exercise(reader);
    }
    CloseFileHandle(h);
    return 0;
}
