#pragma once
// "PSH": between the MPEG-2 program-stream encoder and the file writer. When the encoder wrote a sequence
// display extension with an unusable display size (first byte 0xA0), the display size of every such
// extension in the stream is rewritten to the coded picture size of the sequence header. Nothing else
// changes; packet and pack sizes stay.
#include <array>
#include <cstdint>
#include <span>

#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_PSHackerTrans =
    MakeGuid(0x44E904F0, 0x386C, 0x11E1, 0xB4, 0xAB, 0x37, 0x91, 0x48, 0x24, 0x01, 0x9B);

// The byte work, on whole 2048-byte packs of consecutive samples (a trailing partial pack is left alone).
// Every read and write stays inside the video packet it concerns; packets that do not match the layout
// pass untouched.
class CPSDisplaySizeFix {
public:
    static constexpr size_t kPackSize = 2048;

    void Process(std::span<uint8_t> sample);

    bool Scanned() const { return m_scanned; }
    bool Rewriting() const { return m_rewrite; }
    int CodedWidth() const { return m_width; }
    int CodedHeight() const { return m_height; }
    const std::array<uint8_t, 4>& DisplaySizeBytes() const { return m_display; }

private:
    struct Packet {
        size_t payload; // offset of the first payload byte in the pack
        size_t last;    // offset of the packet's last byte in the pack
        uint8_t flags;  // PES flags byte (PTS/DTS bits at the top)
    };
    // The pack's first PES packet when it is video stream 0 and lies within the pack.
    static bool FindVideoPacket(std::span<const uint8_t> pack, Packet* out);
    // Phase 1: false once a picture start code ends the scan.
    bool Scan(std::span<const uint8_t> pack, const Packet& p);
    void Rewrite(std::span<uint8_t> pack, const Packet& p);
    static bool IsDisplayExtension(std::span<const uint8_t> b, size_t at);

    bool m_scanned = false;
    bool m_rewrite = false;
    int m_width = 0;
    int m_height = 0;
    std::array<uint8_t, 4> m_display{0xFF, 0xFF, 0xFF, 0xFF};
    // Last 11 payload bytes of the latest untimed video packet, and the first 11 of the current timed one.
    std::array<uint8_t, 22> m_window{};
    size_t m_tailLength = 0;     // payload bytes of that untimed packet in the window's first half (0..11)
    bool m_previousUntimed = false; // the video packet just before this one had no time stamps
};

class CPSHackerTrans : public CTransInPlaceFilter {
public:
    explicit CPSHackerTrans(HRESULT* phr = nullptr);

    // Stream / MPEG-2 program stream only.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread.
    HRESULT Transform(IMediaSample* pSample) override;

    const CPSDisplaySizeFix& Fixer() const { return m_fix; }

private:
    CPSDisplaySizeFix m_fix; // streaming thread
};
