// File > Save Image and File > Copy Image to Clipboard: the frame on screen, as it is or with the time
// stamp or the chosen metadata drawn into it, saved as BMP, JPEG, TIFF or PNG or put on the clipboard.
#include <QApplication>

#include "app/BurnInSetup.h"
#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCPlayerGraph.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/Images.h"
#include "hdv/M2TPlayerGraph.h"
#include "mp4/MP4PlayerGraph.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "ps/PSPlayerGraph.h"

namespace {

// The captured frame: the task-allocated block is freed on every path.
struct CapturedFrame {
    BITMAPINFOHEADER header{};
    BYTE* block = nullptr;
    uint8_t* bits = nullptr;
    CapturedFrame() = default;
    CapturedFrame(const CapturedFrame&) = delete;
    CapturedFrame& operator=(const CapturedFrame&) = delete;
    ~CapturedFrame()
    {
        if (block) CoTaskMemFree(block);
    }
    // A block without a filled header is a packed DIB: its header, the colour table, then the pixels.
    void Locate()
    {
        if (!block) return;
        if (header.biSize != 0) {
            bits = block;
            return;
        }
        std::memcpy(&header, block, sizeof header);
        uint32_t colours = header.biClrUsed;
        if (colours == 0 && header.biBitCount <= 8) colours = 1u << header.biBitCount;
        bits = block + header.biSize + colours * 4;
    }
    // Keeps the top `rows` rows of the picture: the rows below them are coding padding, not picture.
    void CropToHeight(int32_t rows)
    {
        const int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
        if (!bits || rows <= 0 || rows >= height) return;
        const size_t stride = (size_t(header.biWidth) * header.biBitCount / 8 + 3) & ~size_t(3);
        // Bottom-up rows start with the picture's bottom row.
        if (header.biHeight > 0) bits += stride * size_t(height - rows);
        header.biHeight = header.biHeight < 0 ? -rows : rows;
        if (header.biSizeImage != 0) header.biSizeImage = DWORD(stride * size_t(rows));
    }
};

const char* const kModeNames[] = {"with Time Stamp", "with Metadata", ""};

} // namespace

namespace {

HRESULT CaptureFrame(const CVOKTDlg& dlg, BITMAPINFOHEADER& header, BYTE*& block)
{
    header = {};
    block = nullptr;
    if (dlg.DVGraph()) return dlg.DVGraph()->GetCurrentImage(&block, &header);
    if (dlg.M2TGraph()) return dlg.M2TGraph()->GetCurrentImage(&header, &block);
    if (dlg.AVCGraph()) return dlg.AVCGraph()->GetCurrentImage(&header, &block);
    if (dlg.PSGraph()) return dlg.PSGraph()->GetCurrentImage(&header, &block);
    if (dlg.MP4Graph()) return dlg.MP4Graph()->GetCurrentImage(&header, &block);
    return E_FAIL;
}

// A program stream without a metadata source has nothing to show with its frames; false after the box.
bool MetadataFound(CVOKTDlg& dlg)
{
    if (!dlg.PSGraph() || dlg.PSGraph()->MetaSourceKind() != 1) return true;
    ShowMetadataNotFound(&dlg, QStringLiteral("MPEG-2 PS video files"));
    return false;
}

// Takes the frame and draws into it as the mode says; false after the failure was shown.
bool TakeStill(CVOKTDlg& dlg, int mode, CapturedFrame& frame)
{
    const HRESULT hr = CaptureFrame(dlg, frame.header, frame.block);
    if (FAILED(hr) || !frame.block) {
        ShowHResultBox(FAILED(hr) ? hr : E_FAIL, &dlg, QStringLiteral("Error!"), QStringLiteral("Failed to get image"));
        return false;
    }
    frame.Locate();
    // 1080-line H.264 is coded as 1088 lines; the still is the picture as recorded.
    if (dlg.AVCGraph()) {
        const int32_t height = frame.header.biHeight < 0 ? -frame.header.biHeight : frame.header.biHeight;
        if (height == 1088) frame.CropToHeight(1080);
    }
    if (mode == 3) return true;
    const uint32_t mask = mode == 1 ? 0x30u : uint32_t(dlg.Settings().BurnItem);
    if ((mask & 0x30u) && !dlg.WarnAdjustedDateTime()) return false;
    if (!dlg.BurnInStillFrame(mode == 1, frame.bits, frame.header.biWidth, std::abs(frame.header.biHeight),
                              frame.header.biBitCount)) {
        CMessageBoxService::Show(&dlg, QStringLiteral("Image burn-in failed"), QStringLiteral("Error"),
                                 MB_OK | MB_ICONERROR);
        return false;
    }
    return true;
}

} // namespace

void CVOKTDlg::SaveImage(int mode)
{
    if (mode < 1 || mode > 3) mode = 3;
    if (!HasActiveGraph() || !MetadataFound(*this)) return;
    QString path = m_openPath;
    StripExtension(path);
    QString name = GetFileNamePart(path);
    static const char* const kTitles[] = {"Save Image with Time Stamp", "Save Image with Metadata", "Save Image only"};
    int type = m_Settings.ImgTyp;
    if (!ChooseImageOutput(this, QString::fromLatin1(kTitles[mode - 1]), type, path, name)) return;
    // The chosen type is remembered before anything is written, whatever happens next.
    m_Settings.ImgTyp = type;
    m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("ImgTyp"), type);
    if (!ConfirmOverwrite(path)) return;
    CapturedFrame frame;
    if (!TakeStill(*this, mode, frame)) return;
    int status = 0;
    switch (SaveDibAsImageFile(frame.bits, frame.header, type, m_Settings.ImgJpegQual, path, &status)) {
    case 0:
        CMessageBoxService::Show(this,
                                 mode == 3 ? QStringLiteral("Image saved")
                                           : QStringLiteral("Image %1 saved").arg(QLatin1String(kModeNames[mode - 1])),
                                 QStringLiteral("VOKT Pro"), MB_OK | MB_ICONINFORMATION);
        break;
    case 1:
        CMessageBoxService::Show(this, QStringLiteral("Failed to process image - error %1").arg(status),
                                 QStringLiteral("Save Error"), MB_OK | MB_ICONERROR);
        break;
    case 2: ShowLastErrorBox(this, QStringLiteral("Failed to create image file")); break;
    default:
        CMessageBoxService::Show(this, QStringLiteral("Bad encoder %1").arg(type), QStringLiteral("Save Error"),
                                 MB_OK | MB_ICONERROR);
        break;
    }
}

void CVOKTDlg::CopyImage(int mode)
{
    if (mode < 1 || mode > 3) mode = 3;
    if (!HasActiveGraph() || !MetadataFound(*this)) return;
    CapturedFrame frame;
    if (!TakeStill(*this, mode, frame)) return;
    if (!CopyDibToClipboard(frame.header, frame.bits)) {
        ShowLastErrorBox(this, QStringLiteral("Copy to clipboard failed"));
        return;
    }
    CMessageBoxService::Show(this,
                             mode == 3 ? QStringLiteral("Image copied to clipboard")
                                       : QStringLiteral("Image %1 copied to clipboard")
                                             .arg(QLatin1String(kModeNames[mode - 1])),
                             QStringLiteral("VOKT Pro"), MB_OK | MB_ICONINFORMATION);
}

bool CVOKTDlg::BurnInStillFrame(bool timeStamp, uint8_t* bits, int width, int height, int bitCount)
{
    if (m_Settings.BurnLogoOn && m_Settings.BurnLogoPath.isEmpty()) return CheckLogoImage();
    // Raw DV and 720-line HDV frames are taken as they are.
    if (m_graphKind == GraphKindRawDV || m_graphKind == GraphKindHdv720) return true;
    switch (m_graphKind) {
    case GraphKindDVAvi:
    case GraphKindDVInMp4: return BurnInStillFrameDV(timeStamp, bits, width, height, bitCount);
    case GraphKindHdv1080: return BurnInStillFrameM2T(timeStamp, bits, width, height, bitCount);
    case GraphKindAvchd: return BurnInStillFrameAVC(timeStamp, bits, width, height, bitCount);
    case GraphKindMpeg2PS: return BurnInStillFramePS(timeStamp, bits, width, height, bitCount);
    case GraphKindMp4: return BurnInStillFrameMP4(timeStamp, bits, width, height, bitCount);
    default: return false;
    }
}
