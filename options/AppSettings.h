#pragma once
// Every persistent option of the program in one record, with its reader and writer over the
// profile section "Options".
#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

#include "foundation/CodecChoice.h"
#include "platform/Guid.h"
#include "platform/Types.h"

class CProfileStore;

inline const QString kOptionsSection = QStringLiteral("Options");

// Renderer bits found at start-up.
constexpr int kRendererMaskEvr = 1;
constexpr int kRendererMaskVmr9 = 2;
constexpr int kRendererMaskVmr7 = 4;

// Number of item positions of the advanced burn-in layout, as (x, y) byte pairs.
constexpr int kBurnPositionBytes = 64;

// The default (x, y) percent pairs of the advanced burn-in layout by item index.
std::array<uint8_t, kBurnPositionBytes> DefaultBurnPositions();

// Flags are bytes holding 0 or 1; the writer stores any non-zero byte as 1.
using Flag = uint8_t;

struct AppSettings {
    int Renderer = 5;          // RendererKind 1..5
    Flag FdarForce = 0;        // bit 0 of "RendererFDAR"
    int FdarMode = 2;          // 1 = 4:3, 2 = 16:9
    int DvDecoderRes = 0;
    CodecChoice Mpeg2;         // "Mpeg2Guid", "Mpeg2Name"
    CodecChoice AvcV;          // "AvcVGuid", "AvcVName"
    CodecChoice Mpeg4V;        // "Mpeg4VGuid", "Mpeg4VName"
    CodecChoice Ac3A;          // "Ac3AGuid", "Ac3AName"
    CodecChoice AacA;          // "AacAGuid", "AacAName"
    int DateFormat = 1;        // 1 dd/mm/yyyy, 2 mm/dd/yyyy, 3 yyyy-mm-dd
    int CentThresh = 90;
    int DropNotn = 0;
    Flag FPFrame = 0;
    Flag GPSFormat = 0;
    Flag GPSImp = 0;
    int GPSMap = 1;            // read at start only, never written
    int DMode = 0;
    Flag RMWPos = 0;
    int ImgJpegQual = 70;
    int ImgTyp = 2;            // written only by the save-image command
    int MsDVAVI = 2, MsDVMOV = 2, MsM2PS = 9, MsHDV = 2, MsMTS = 9, MsMP4 = 9;
    Flag MsTAdj = 0;
    int MsTAdjYe = 0, MsTAdjMo = 0, MsTAdjDa = 0, MsTAdjHo = 0, MsTAdjMi = 0, MsTAdjSe = 0;
    int SceneDetect = 16;
    int BurnItem = 0x19FF3;
    Flag BurnTSNS = 0;
    int BurnMode = 0;
    int BurnD = 5;
    int BurnDU = 0;
    int BurnTB = 90, BurnOB = 10, BurnTR = 0, BurnOM = 0;
    int BurnPT = 0;
    std::array<uint8_t, kBurnPositionBytes> BurnUPV = DefaultBurnPositions();
    QString BurnUFN = QStringLiteral("Courier New");
    int BurnUFH = 50;
    int BurnUFP = 1;
    int Lcid = 0x0409;
    int BurnCustI = 0;
    QString BurnCustRD, BurnCustRT;
    Flag BurnCustTOn = 0;      // bit 16 of "BurnCustT"
    int BurnCustTPos = 0x55A;  // x << 8 | y, percent
    QString BurnCustTT;
    Flag BurnLogoOn = 0;       // bit 16 of "BurnLogoI"
    int BurnLogoPos = 0x54B;
    int BurnLogoH = 100;
    int BurnLogoTR = 0;
    QString BurnLogoPath;
    int BurnFType = 0;
    int BurnWmvQual = 24;
    Flag BurnWmvDeint = 0;
    Flag BurnWmvResize = 0;
    int BurnWmvResizeW = 720, BurnWmvResizeH = 480;
    Flag BurnWmvIA = 0;
    Flag BurnWmvUAD = 0;
    QString BurnCompName = QStringLiteral("Uncompressed");
    Flag BurnAviResize = 0;
    int BurnAviResizeW = 720, BurnAviResizeH = 480;
    Flag BurnTBG = 0, BurnCR = 0, BurnIA = 0, BurnUAD = 0;
    int BurnMpgRate = 93;
    Flag BurnMpgResize = 0;
    int BurnMpgResizeW = 720, BurnMpgResizeH = 480;
    Flag BurnMpgIA = 0;
    int BurnMpgDvdRate = 93;
    Flag BurnMpgDvdIA = 0;
    int SplitSeq = 1, SplitTrig = 1, SplitTc = 1, SplitTod = 1, SplitDelay = 0;
    // Modify DV Metadata: kept for the running program only, never stored.
    Flag MdTc = 0;
    int MdTcMode = 2;
    int MdTcH = 0, MdTcM = 0, MdTcS = 0, MdTcF = 0;
    Flag MdDt = 0;
    int MdDtMode = 2;
    int MdDtYe = 0, MdDtMo = 0, MdDtDa = 0, MdDtHo = 0, MdDtMi = 0, MdDtSe = 0;
    Flag MdUb = 0;
    int MdUb1 = 0, MdUb2 = 0, MdUb3 = 0, MdUb4 = 0;
    Flag MdNtsc = 0;
    int MdNtscDf = 1;  // 1 drop frame, 0 non-drop frame
    Flag MdWide = 0;
    Flag MdWideSel = 0; // 0 16:9, 1 4:3
    int CapSTrig = 0, CapSH = 1, CapSM = 0, CapSS = 0, CapSNF = 10, CapAvi = 0;
    Flag CapSplit = 1, CapSlaveCam = 0, CapCurTod = 0;
    int ExpOp = 1;
    Flag ExpH = 0;
    int ExpSubOp = 0;

    void ResetModifyMetadata();
};

// Date format from a short-date picture of the user's locale: 2 when it begins with M or m, else 1;
// 2 when there is none.
int DateFormatFromPicture(const QString& shortDatePicture);
// The user's locale as a locale identifier.
int UserDefaultLcid();

// Reads every value of "Options" into the record, repairing out-of-range values. Never fails.
// rendererMask: kRendererMask* bits of the renderers that exist; osGeneration as the main window keeps it.
void LoadAppSettings(AppSettings& s, const CProfileStore& store, int rendererMask, int osGeneration,
                     const QString& shortDatePicture, int userLcid);

// Writes the record back in its fixed order. Before Vista (generation 0) the AVI and MPEG-2 resize
// flags are cleared in the record first.
void SaveAppSettings(AppSettings& s, CProfileStore& store, int osGeneration);

// "Lcid" and similar values that fall back to something other than a constant.
bool ReadOptionDword(const CProfileStore& store, const QString& name, DWORD& value);

// Registry text of a class identifier: 32 hex digits in braces, grouped 8-4-4-4-12.
QString GuidRegistryText(const GUID& g);
