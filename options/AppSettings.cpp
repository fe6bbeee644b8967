#include "options/AppSettings.h"

#include <QLocale>
#include <algorithm>
#include <optional>

#include "foundation/LocaleIds.h"
#include "platform/ProfileStore.h"

std::array<uint8_t, kBurnPositionBytes> DefaultBurnPositions()
{
    // (index, x, y) of the advanced layout; all others (0, 0).
    struct Pos {
        int index, x, y;
    };
    static constexpr Pos kDefaults[] = {
        {0, 5, 20},   {1, 5, 15},   {2, 5, 10},   {3, 24, 10},  {4, 35, 20},  {5, 35, 15},  {6, 59, 20},
        {7, 59, 15},  {8, 83, 15},  {9, 71, 20},  {10, 59, 10}, {12, 83, 20}, {13, 71, 10}, {14, 71, 15},
        {15, 83, 10}, {19, 35, 35}, {20, 35, 30}, {21, 35, 25}, {22, 71, 35}, {23, 71, 30},
    };
    std::array<uint8_t, kBurnPositionBytes> t{};
    for (const Pos& p : kDefaults) {
        t[size_t(p.index) * 2] = uint8_t(p.x);
        t[size_t(p.index) * 2 + 1] = uint8_t(p.y);
    }
    return t;
}

void AppSettings::ResetModifyMetadata()
{
    MdTc = 0;
    MdTcMode = 2;
    MdTcH = MdTcM = MdTcS = MdTcF = 0;
    MdDt = 0;
    MdDtMode = 2;
    MdDtYe = MdDtMo = MdDtDa = MdDtHo = MdDtMi = MdDtSe = 0;
    MdUb = 0;
    MdUb1 = MdUb2 = MdUb3 = MdUb4 = 0;
    MdNtsc = 0;
    MdNtscDf = 1;
    MdWide = 0;
    MdWideSel = 0;
}

int DateFormatFromPicture(const QString& picture)
{
    if (picture.isEmpty()) return 2;
    return (picture[0] == 'M' || picture[0] == 'm') ? 2 : 1;
}

int UserDefaultLcid() { return int(GetUserDefaultLCID()); }

bool ReadOptionDword(const CProfileStore& store, const QString& name, DWORD& value)
{
    if (store.GetValueType(kOptionsSection, name) != ProfileValueType::Dword) return false;
    value = store.GetProfileInt(kOptionsSection, name, 0);
    return true;
}

QString GuidRegistryText(const GUID& g) { return g.ToString(); }

namespace {

// Reads one number as a signed 32-bit value.
class OptionReader {
public:
    explicit OptionReader(const CProfileStore& store) : m_store(store) {}
    int Int(const char* name, int def) const
    {
        return int32_t(m_store.GetProfileInt(kOptionsSection, QString::fromLatin1(name), DWORD(def)));
    }
    Flag FlagOf(const char* name, int def) const { return Int(name, def) != 0 ? 1 : 0; }
    QString Str(const char* name, const QString& def) const
    {
        return m_store.GetProfileString(kOptionsSection, QString::fromLatin1(name), def);
    }
    bool Bin(const char* name, QByteArray& out) const
    {
        return m_store.GetProfileBinary(kOptionsSection, QString::fromLatin1(name), out);
    }

private:
    const CProfileStore& m_store;
};

void ReadCodec(const OptionReader& r, const char* guidName, const char* nameName, CodecChoice& c)
{
    const QString text = r.Str(guidName, GuidRegistryText(GUID_NULL));
    auto g = GUID::Parse(text);
    if (!g) {
        c.Clear();
        return;
    }
    c.clsid = *g;
    c.name = r.Str(nameName, kNotSelected);
    if (c.name.isEmpty()) c.name = kNotSelected;
}

// "Ms..." sources: codes 2 to 9; anything else takes the default.
int MetaSource(const OptionReader& r, const char* name, int def)
{
    int v = r.Int(name, def);
    return (v < 2 || v > 9) ? def : v;
}

// The pages take sizes of 100 to 1920 by 100 to 1080 in steps of 4 only, whether resizing is on or not.
void ReadResize(const OptionReader& r, const char* name, int& w, int& h)
{
    const uint32_t v = uint32_t(r.Int(name, 0x2D001E0));
    w = int(v >> 16);
    h = int(v & 0xFFFF);
    if (v > 0x780FFFFu) w = 1920;
    w = std::clamp(w, 100, 1920) & ~3;
    h = std::clamp(h, 100, 1080) & ~3;
}

// Numbers whose page accepts only lo..hi. A page cannot be left while it shows a value it refuses, so a
// damaged or hand-edited file must not reach it: a quantity is clamped into its range, a choice out of its
// range becomes the choice its page would show for it.
struct RangedSetting {
    int AppSettings::*field;
    int lo, hi;
    std::optional<int> replacement; // none: clamped
};

const RangedSetting kRangedSettings[] = {
    {&AppSettings::DvDecoderRes, 0, 1, 0},
    {&AppSettings::DropNotn, 0, 1, 0},
    {&AppSettings::ImgJpegQual, 0, 100, {}},
    {&AppSettings::MsTAdjYe, -99, 99, {}},
    {&AppSettings::MsTAdjMo, -11, 11, {}},
    {&AppSettings::MsTAdjDa, -30, 30, {}},
    {&AppSettings::MsTAdjHo, -23, 23, {}},
    {&AppSettings::MsTAdjMi, -59, 59, {}},
    {&AppSettings::MsTAdjSe, -59, 59, {}},
    {&AppSettings::BurnMode, 0, 1, 0},
    {&AppSettings::BurnD, 1, 999, {}},
    {&AppSettings::BurnDU, 0, 1, 0},
    {&AppSettings::BurnPT, 0, 2, 2},
    {&AppSettings::BurnTB, 0, 100, {}},
    {&AppSettings::BurnOB, 0, 100, {}},
    {&AppSettings::BurnTR, 0, 99, {}},
    {&AppSettings::BurnOM, 0, 1, 0},
    {&AppSettings::BurnUFH, 10, 300, {}}, // text height in tenths of a percent
    {&AppSettings::BurnUFP, 0, 3, 1},
    {&AppSettings::BurnLogoH, 10, 999, {}}, // logo height in tenths of a percent
    {&AppSettings::BurnLogoTR, 0, 99, {}},
    {&AppSettings::BurnCustI, 0, 3, 0},
    {&AppSettings::SplitSeq, 1, 4, 1},
    {&AppSettings::SplitTrig, 1, 4, 1},
    {&AppSettings::SplitTc, 1, 999, {}},
    {&AppSettings::SplitTod, 1, 999, {}},
    {&AppSettings::SplitDelay, 0, 10, {}},
    {&AppSettings::CapSTrig, 0, 2, 0},
    {&AppSettings::CapSH, 0, 23, {}},
    {&AppSettings::CapSM, 0, 59, {}},
    {&AppSettings::CapSS, 0, 59, {}},
    {&AppSettings::CapSNF, 1, 99, {}},
    {&AppSettings::ExpOp, 0, 2, 2},
    {&AppSettings::ExpSubOp, 0, 5, 4},
};

// A packed position x << 8 | y, each a percentage 0..99.
int PositionOrDefault(int packed, int def)
{
    const int x = (packed >> 8) & 0xFF, y = packed & 0xFF;
    return (packed & ~0xFFFF) == 0 && x <= 99 && y <= 99 ? packed : def;
}

void RepairRenderer(int& renderer, int mask)
{
    const bool evr = mask & kRendererMaskEvr, vmr9 = mask & kRendererMaskVmr9, vmr7 = mask & kRendererMaskVmr7;
    if (renderer == 5 && !evr) renderer = vmr9 ? 2 : 1;
    if (renderer == 2 && !vmr9) renderer = evr ? 5 : 1;
    if (renderer == 1 && !vmr7) renderer = evr ? 5 : 2;
}

} // namespace

void LoadAppSettings(AppSettings& s, const CProfileStore& store, int rendererMask, int osGeneration,
                     const QString& shortDatePicture, int userLcid)
{
    const OptionReader r(store);

    ReadCodec(r, "Mpeg2Guid", "Mpeg2Name", s.Mpeg2);
    ReadCodec(r, "AvcVGuid", "AvcVName", s.AvcV);
    ReadCodec(r, "Mpeg4VGuid", "Mpeg4VName", s.Mpeg4V);
    ReadCodec(r, "Ac3AGuid", "Ac3AName", s.Ac3A);
    ReadCodec(r, "AacAGuid", "AacAName", s.AacA);

    s.DvDecoderRes = r.Int("DvDecoderRes", 0);
    s.DateFormat = r.Int("DateFormat", 0);
    if (s.DateFormat < 1 || s.DateFormat > 3) s.DateFormat = DateFormatFromPicture(shortDatePicture);
    s.CentThresh = r.Int("CentThresh", 90);
    s.CentThresh = s.CentThresh < 0 ? 90 : s.CentThresh % 100;
    s.DropNotn = r.Int("DropNotn", 0);
    s.GPSFormat = r.FlagOf("GPSFormat", 0);
    s.GPSImp = r.FlagOf("GPSImp", 0);
    s.GPSMap = r.Int("GPSMap", 1) == 1 ? 1 : 2;

    s.Renderer = r.Int("Renderer", 5);
    if (s.Renderer < 1 || s.Renderer > 5) s.Renderer = 5;
    RepairRenderer(s.Renderer, rendererMask);
    const int fdar = r.Int("RendererFDAR", 0);
    s.FdarForce = (fdar & 1) ? 1 : 0;
    s.FdarMode = (fdar & 2) ? 1 : 2;

    s.RMWPos = r.FlagOf("RMWPos", 0);
    s.ImgTyp = r.Int("ImgTyp", 2);
    if (s.ImgTyp < 1 || s.ImgTyp > 4) s.ImgTyp = 2;
    s.ImgJpegQual = r.Int("ImgJpegQual", 70);

    s.MsDVAVI = MetaSource(r, "MsDVAVI", 2);
    s.MsDVMOV = MetaSource(r, "MsDVMOV", 2);
    s.MsHDV = MetaSource(r, "MsHDV", 2);
    s.MsM2PS = MetaSource(r, "MsM2PS", 9);
    s.MsMTS = MetaSource(r, "MsMTS", 9);
    s.MsMP4 = MetaSource(r, "MsMP4", 9);
    s.MsTAdj = r.FlagOf("MsTAdj", 0);
    s.MsTAdjYe = r.Int("MsTAdjYe", 0);
    s.MsTAdjMo = r.Int("MsTAdjMo", 0);
    s.MsTAdjDa = r.Int("MsTAdjDa", 0);
    s.MsTAdjHo = r.Int("MsTAdjHo", 0);
    s.MsTAdjMi = r.Int("MsTAdjMi", 0);
    s.MsTAdjSe = r.Int("MsTAdjSe", 0);
    s.DMode = r.Int("DMode", 0) != 0 ? 1 : 0; // stored as a flag
    s.FPFrame = r.FlagOf("FPFrame", 0);
    s.SceneDetect = r.Int("SceneDetect", 16);

    s.BurnMode = r.Int("BurnMode", 0);
    s.BurnD = r.Int("BurnD", 5);
    s.BurnDU = r.Int("BurnDU", 0);
    s.BurnPT = r.Int("BurnPT", 0);
    s.BurnTSNS = r.FlagOf("BurnTSNS", 0);
    s.BurnTB = r.Int("BurnTB", 90);
    s.BurnOB = r.Int("BurnOB", 10);
    s.BurnTR = r.Int("BurnTR", 0);
    s.BurnOM = r.Int("BurnOM", 0);
    s.BurnItem = r.Int("BurnItem", 0x19FF3);
    const int custT = r.Int("BurnCustT", 0x55A);
    s.BurnCustTOn = (custT & 0x10000) ? 1 : 0;
    s.BurnCustTPos = custT & 0xFFFF;
    const int logoI = r.Int("BurnLogoI", 0x54B);
    s.BurnLogoOn = (logoI & 0x10000) ? 1 : 0;
    s.BurnLogoPos = logoI & 0xFFFF;
    s.BurnLogoH = r.Int("BurnLogoH", 100);
    s.BurnLogoTR = r.Int("BurnLogoTR", 0);
    s.BurnLogoPath = r.Str("BurnLogoPath", QString());
    s.BurnUFH = r.Int("BurnUFH", 50);
    s.BurnUFP = r.Int("BurnUFP", 1);

    const auto defaults = DefaultBurnPositions();
    QByteArray upv;
    if (r.Bin("BurnUPV", upv)) {
        s.BurnUPV.fill(0);
        std::copy_n(upv.constData(), std::min<qsizetype>(upv.size(), kBurnPositionBytes), s.BurnUPV.begin());
        if (std::all_of(s.BurnUPV.begin() + 38, s.BurnUPV.begin() + 48, [](uint8_t b) { return b == 0; }))
            std::copy(defaults.begin() + 38, defaults.begin() + 48, s.BurnUPV.begin() + 38);
    } else {
        s.BurnUPV = defaults;
    }
    for (uint8_t& b : s.BurnUPV) b = std::min<uint8_t>(b, 99);

    s.BurnUFN = r.Str("BurnUFN", QStringLiteral("Courier New"));
    s.BurnFType = r.Int("BurnFType", 0);
    if (s.BurnFType < 0 || s.BurnFType > 3) s.BurnFType = 0;
    s.BurnWmvQual = std::clamp(r.Int("BurnWmvQual", 24), 0, 28);
    s.BurnWmvDeint = r.FlagOf("BurnWmvDeint", 0);
    s.BurnWmvResize = r.FlagOf("BurnWmvResize", 0);
    s.BurnWmvIA = r.FlagOf("BurnWmvIA", 0);
    s.BurnWmvUAD = r.FlagOf("BurnWmvUAD", 0);
    ReadResize(r, "BurnWmvResizeD", s.BurnWmvResizeW, s.BurnWmvResizeH);
    s.BurnCompName = r.Str("BurnCompName", QStringLiteral("Uncompressed"));
    s.BurnAviResize = osGeneration == 0 ? 0 : r.FlagOf("BurnAviResize", 0);
    ReadResize(r, "BurnAviResizeD", s.BurnAviResizeW, s.BurnAviResizeH);
    s.BurnIA = r.FlagOf("BurnIA", 0);
    s.BurnUAD = r.FlagOf("BurnUAD", 0);
    s.BurnTBG = r.FlagOf("BurnTBG", 0);
    s.BurnCR = r.FlagOf("BurnCR", 0);
    s.BurnMpgRate = std::clamp(r.Int("BurnMpgRate", 93), 10, 400);
    s.BurnMpgResize = r.FlagOf("BurnMpgResize", 0);
    ReadResize(r, "BurnMpgResizeD", s.BurnMpgResizeW, s.BurnMpgResizeH);
    s.BurnMpgIA = r.FlagOf("BurnMpgIA", 0);
    s.BurnMpgDvdRate = std::clamp(r.Int("BurnMpgDvdRate", 93), 10, 94);
    s.BurnMpgDvdIA = r.FlagOf("BurnMpgDvdIA", 0);

    DWORD lcid = 0;
    s.Lcid = ReadOptionDword(store, QStringLiteral("Lcid"), lcid) ? int32_t(lcid) : userLcid;
    s.BurnCustI = r.Int("BurnCustI", 0);
    s.BurnCustRD = r.Str("BurnCustRD", QString());
    s.BurnCustRT = r.Str("BurnCustRT", QString());
    s.BurnCustTT = r.Str("BurnCustTT", QString());

    s.SplitSeq = r.Int("SplitSeq", 1);
    s.SplitTrig = r.Int("SplitTrig", 1);
    s.SplitTc = r.Int("SplitTc", 1);
    s.SplitTod = r.Int("SplitTod", 1);
    s.SplitDelay = r.Int("SplitDelay", 0);
    s.CapSTrig = r.Int("CapSTrig", 0);
    s.CapSH = r.Int("CapSH", 1);
    s.CapSM = r.Int("CapSM", 0);
    s.CapSS = r.Int("CapSS", 0);
    s.CapSNF = r.Int("CapSNF", 10);
    s.CapAvi = r.Int("CapAvi", 0);
    s.CapSplit = r.FlagOf("CapSplit", 1);
    s.CapSlaveCam = r.FlagOf("CapSlaveCam", 0);
    s.CapCurTod = r.FlagOf("CapCurTod", 0);
    s.ExpOp = r.Int("ExpOp", 1);
    s.ExpSubOp = r.Int("ExpSubOp", 0);
    s.ExpH = r.FlagOf("ExpH", 0);

    for (const RangedSetting& r : kRangedSettings) {
        int& v = s.*r.field;
        if (v < r.lo || v > r.hi) v = r.replacement ? *r.replacement : std::clamp(v, r.lo, r.hi);
    }
    // The Capture page refuses a duration of 00:00:00 even while the duration is not in use.
    if (s.CapSH == 0 && s.CapSM == 0 && s.CapSS == 0) s.CapSH = 1;
    s.BurnCustTPos = PositionOrDefault(s.BurnCustTPos, 0x55A);
    s.BurnLogoPos = PositionOrDefault(s.BurnLogoPos, 0x54B);

    s.ResetModifyMetadata();
}

namespace {

class OptionWriter {
public:
    explicit OptionWriter(CProfileStore& store) : m_store(store) {}
    void Int(const char* name, int v) { m_store.WriteProfileInt(kOptionsSection, QString::fromLatin1(name), DWORD(v)); }
    void FlagOf(const char* name, int v) { Int(name, v != 0 ? 1 : 0); }
    void Str(const char* name, const QString& v)
    {
        m_store.WriteProfileString(kOptionsSection, QString::fromLatin1(name), v);
    }
    void Bin(const char* name, const QByteArray& v)
    {
        m_store.WriteProfileBinary(kOptionsSection, QString::fromLatin1(name), v);
    }

private:
    CProfileStore& m_store;
};

int PackSize(int w, int h) { return int((uint32_t(w) << 16) | (uint32_t(h) & 0xFFFF)); }

} // namespace

void SaveAppSettings(AppSettings& s, CProfileStore& store, int osGeneration)
{
    OptionWriter w(store);
    const std::pair<const char*, const CodecChoice*> codecs[] = {
        {"Mpeg2", &s.Mpeg2}, {"AvcV", &s.AvcV}, {"Mpeg4V", &s.Mpeg4V}, {"Ac3A", &s.Ac3A}, {"AacA", &s.AacA}};
    for (const auto& [prefix, c] : codecs) {
        w.Str((QByteArray(prefix) + "Guid").constData(), GuidRegistryText(c->clsid));
        w.Str((QByteArray(prefix) + "Name").constData(), c->name);
    }
    w.Int("DvDecoderRes", s.DvDecoderRes);
    w.Int("DateFormat", s.DateFormat);
    w.Int("CentThresh", s.CentThresh % 100);
    w.Int("DropNotn", s.DropNotn);
    w.FlagOf("GPSFormat", s.GPSFormat);
    w.FlagOf("GPSImp", s.GPSImp);
    w.FlagOf("FPFrame", s.FPFrame);
    w.FlagOf("DMode", s.DMode);
    w.FlagOf("RMWPos", s.RMWPos);
    w.Int("ImgJpegQual", s.ImgJpegQual);
    w.Int("MsDVAVI", s.MsDVAVI);
    w.Int("MsDVMOV", s.MsDVMOV);
    w.Int("MsM2PS", s.MsM2PS);
    w.Int("MsHDV", s.MsHDV);
    w.Int("MsMTS", s.MsMTS);
    w.Int("MsMP4", s.MsMP4);
    w.FlagOf("MsTAdj", s.MsTAdj);
    w.Int("MsTAdjYe", s.MsTAdjYe);
    w.Int("MsTAdjMo", s.MsTAdjMo);
    w.Int("MsTAdjDa", s.MsTAdjDa);
    w.Int("MsTAdjHo", s.MsTAdjHo);
    w.Int("MsTAdjMi", s.MsTAdjMi);
    w.Int("MsTAdjSe", s.MsTAdjSe);
    w.Int("SceneDetect", s.SceneDetect);
    w.Bin("BurnUPV", QByteArray(reinterpret_cast<const char*>(s.BurnUPV.data()), kBurnPositionBytes));
    w.Int("BurnUFP", s.BurnUFP);
    w.Int("BurnUFH", s.BurnUFH);
    w.Str("BurnUFN", s.BurnUFN);
    w.Int("BurnMode", s.BurnMode);
    w.Int("BurnD", s.BurnD);
    w.Int("BurnDU", s.BurnDU);
    w.Int("BurnItem", s.BurnItem);
    w.Int("BurnCustT", (s.BurnCustTOn ? 0x10000 : 0) | s.BurnCustTPos);
    w.Int("BurnLogoI", (s.BurnLogoOn ? 0x10000 : 0) | s.BurnLogoPos);
    w.Int("BurnLogoH", s.BurnLogoH);
    w.Int("BurnLogoTR", s.BurnLogoTR);
    w.Str("BurnLogoPath", s.BurnLogoPath);
    w.Int("BurnPT", s.BurnPT);
    w.FlagOf("BurnTSNS", s.BurnTSNS);
    w.Int("BurnTB", s.BurnTB);
    w.Int("BurnOB", s.BurnOB);
    w.Int("BurnTR", s.BurnTR);
    w.Int("BurnOM", s.BurnOM);
    w.Int("BurnFType", s.BurnFType);
    w.Int("BurnWmvQual", s.BurnWmvQual);
    w.FlagOf("BurnWmvDeint", s.BurnWmvDeint);
    w.FlagOf("BurnWmvResize", s.BurnWmvResize);
    w.Int("BurnWmvResizeD", PackSize(s.BurnWmvResizeW, s.BurnWmvResizeH));
    w.FlagOf("BurnWmvIA", s.BurnWmvIA);
    w.FlagOf("BurnWmvUAD", s.BurnWmvUAD);
    w.Str("BurnCompName", s.BurnCompName);
    if (osGeneration == 0) s.BurnAviResize = 0;
    w.FlagOf("BurnAviResize", s.BurnAviResize);
    w.Int("BurnAviResizeD", PackSize(s.BurnAviResizeW, s.BurnAviResizeH));
    w.FlagOf("BurnCR", s.BurnCR);
    w.FlagOf("BurnTBG", s.BurnTBG);
    w.FlagOf("BurnIA", s.BurnIA);
    w.FlagOf("BurnUAD", s.BurnUAD);
    w.Int("BurnMpgRate", s.BurnMpgRate);
    if (osGeneration == 0) s.BurnMpgResize = 0;
    w.FlagOf("BurnMpgResize", s.BurnMpgResize);
    w.Int("BurnMpgResizeD", PackSize(s.BurnMpgResizeW, s.BurnMpgResizeH));
    w.FlagOf("BurnMpgIA", s.BurnMpgIA);
    w.Int("BurnMpgDvdRate", s.BurnMpgDvdRate);
    w.FlagOf("BurnMpgDvdIA", s.BurnMpgDvdIA);
    w.Int("Lcid", s.Lcid);
    w.Int("BurnCustI", s.BurnCustI);
    w.Str("BurnCustRD", s.BurnCustRD);
    w.Str("BurnCustRT", s.BurnCustRT);
    w.Str("BurnCustTT", s.BurnCustTT);
    w.Int("Renderer", s.Renderer);
    w.Int("RendererFDAR", (s.FdarMode == 1 ? 2 : 4) | (s.FdarForce ? 1 : 0));
    w.Int("SplitSeq", s.SplitSeq);
    w.Int("SplitTrig", s.SplitTrig);
    w.Int("SplitTc", s.SplitTc);
    w.Int("SplitTod", s.SplitTod);
    w.Int("SplitDelay", s.SplitDelay);
    w.Int("CapSTrig", s.CapSTrig);
    w.Int("CapSH", s.CapSH);
    w.Int("CapSM", s.CapSM);
    w.Int("CapSS", s.CapSS);
    w.Int("CapSNF", s.CapSNF);
    w.Int("CapAvi", s.CapAvi);
    w.FlagOf("CapSplit", s.CapSplit);
    w.FlagOf("CapSlaveCam", s.CapSlaveCam);
    w.FlagOf("CapCurTod", s.CapCurTod);
    w.Int("ExpOp", s.ExpOp);
    w.Int("ExpSubOp", s.ExpSubOp);
    w.FlagOf("ExpH", s.ExpH);
    store.Flush();
}
