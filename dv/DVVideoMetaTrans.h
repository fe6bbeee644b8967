#pragma once
// CDvMetaTrans ("DV Metadata Filter"): turns the camera metadata of every DV frame into a picture of the
// metadata panel for the second renderer. Input: whole DV frames, or the AVI demultiplexer's "Meta"
// stream. It keeps the metadata of the first frame after a seek (the frame on screen while paused), and
// that of each frame by its media position, for the still of the picture on screen.
#include <atomic>
#include <chrono>
#include <mutex>

#include "dv/DVMetaPanel.h"
#include "foundation/ShownRecords.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_VoktDvMetaTrans = MakeGuid(0x91E4C0A7, 0x2D65, 0x4F13, 0x8B, 0x7C, 0x05, 0x3A, 0xE9, 0x6F, 0x12, 0xD4);

class CDvMetaTrans : public CTransformFilter {
public:
    CDvMetaTrans();

    // Settings, written before the graph runs (or while it is paused); then UpdateLayout.
    CDVMetaPanel& Panel() { return m_panel; }
    void UpdateLayout() { m_panel.UpdateLayout(); }
    void SetTimeShift(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes, int32_t seconds,
                      bool on)
    {
        m_panel.SetTimeShift(years, months, days, hours, minutes, seconds, on);
    }

    // Read by the player graph on the user-interface thread.
    FrameRateCode GetFrameRateCode() const { return m_frameRateCode; }
    int32_t IsWide() const { return m_wide; }
    CDVMetaPanel::Snapshot GetSnapshot();
    // The metadata of the frame at a media position (segment start + sample start), waiting at most
    // `wait` for it to arrive; false when no frame that early was seen since the last flush.
    bool SnapshotAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                    CDVMetaPanel::Snapshot* out)
    {
        return m_shown.Find(position, tolerance, wait, out);
    }
    // Texts of the last panel drawn and the number of frames drawn since the filter was made.
    std::array<QString, CDVMetaPanel::ItemCount> LastTexts();
    int64_t FramesDrawn() const { return m_framesDrawn; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
    HRESULT StartStreaming() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    CDVMetaPanel m_panel; // streaming thread while running
    std::mutex m_shareLock;
    CDVMetaPanel::Snapshot m_snapshot;                       // guarded by m_shareLock
    std::array<QString, CDVMetaPanel::ItemCount> m_texts;    // guarded by m_shareLock
    CShownRecords<CDVMetaPanel::Snapshot> m_shown;
    std::atomic<FrameRateCode> m_frameRateCode{2};
    std::atomic<int32_t> m_wide{0};
    std::atomic<int64_t> m_framesDrawn{0};
    bool m_handsOver = false; // streaming thread: the peer shows the panel's image itself (ImagePicture.h)
};
