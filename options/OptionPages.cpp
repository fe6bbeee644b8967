/*
 * Moves option values between the AppSettings record and the property pages, one Load and one Save
 * function per page or page group. Load runs before a sheet is shown and Save after its OK, so a
 * cancelled sheet leaves the record as it was. Most pairs copy field by field; others go through
 * the page's own setters and getters, whose argument order can differ between the two directions.
 * OptionsPages ties the pairs together for the Options sheet, and its Load, AddTo and Save are
 * meant to run in that order.
 */
#include "options/OptionPages.h"

#include "options/OptBurn.h"
#include "options/OptBurnAppearance.h"
#include "options/OptBurnOutput.h"
#include "options/OptBurnUser.h"
#include "options/OptCapture.h"
#include "options/OptCodecs.h"
#include "options/OptExport.h"
#include "options/OptGeneral.h"
#include "options/OptMetaEdit.h"
#include "options/OptMetaSource.h"
#include "options/OptRender.h"
#include "options/OptSplit.h"
#include "options/TreePropSheet.h"

void LoadGeneralPage(COptGeneral &page, const AppSettings &s)
{
    // DMode becomes a plain yes or no on the way in, so a stored 2 and a stored 1 reach the page
    // alike.
    page.SetOptions(s.DateFormat, s.DropNotn, s.CentThresh, s.FPFrame, s.GPSFormat, s.GPSImp, s.DMode != 0, s.RMWPos,
                    s.ImgJpegQual);
}

void SaveGeneralPage(const COptGeneral &page, AppSettings &s)
{
    s.DateFormat = page.m_dateFormat;
    s.DropNotn = page.m_dropNotn;
    s.CentThresh = page.m_centThresh;
    s.FPFrame = page.m_fpFrame;
    s.GPSFormat = page.m_gpsFormat;
    s.GPSImp = page.m_gpsImp;
    s.DMode = page.m_dMode;
    s.RMWPos = page.m_rmwPos;
    s.ImgJpegQual = page.m_jpegQual;
}

void LoadMetaSourcePage(COptMetaSource &page, const AppSettings &s)
{
    // The adjustment parts go in unchecked and are copied even when MsTAdj is off, so switching it
    // off does not lose them.
    page.m_dvAvi = s.MsDVAVI;
    page.m_dvMov = s.MsDVMOV;
    page.m_hdv = s.MsHDV;
    page.m_mts = s.MsMTS;
    page.m_m2ps = s.MsM2PS;
    page.m_mp4 = s.MsMP4;
    page.m_adjust = s.MsTAdj;
    page.m_years = s.MsTAdjYe;
    page.m_months = s.MsTAdjMo;
    page.m_days = s.MsTAdjDa;
    page.m_hours = s.MsTAdjHo;
    page.m_minutes = s.MsTAdjMi;
    page.m_seconds = s.MsTAdjSe;
}

void SaveMetaSourcePage(const COptMetaSource &page, AppSettings &s)
{
    s.MsDVAVI = page.m_dvAvi;
    s.MsDVMOV = page.m_dvMov;
    s.MsHDV = page.m_hdv;
    s.MsMTS = page.m_mts;
    s.MsM2PS = page.m_m2ps;
    s.MsMP4 = page.m_mp4;
    s.MsTAdj = page.m_adjust;
    s.MsTAdjYe = page.m_years;
    s.MsTAdjMo = page.m_months;
    s.MsTAdjDa = page.m_days;
    s.MsTAdjHo = page.m_hours;
    s.MsTAdjMi = page.m_minutes;
    s.MsTAdjSe = page.m_seconds;
}

// Video and audio decoders sit on two pages but are handled as a pair, so a sheet that uses this
// function needs both pages.
void LoadCodecPages(COptCodecs &video, COptCodecsAudio &audio, const AppSettings &s)
{
    video.SetDecoders(s.DvDecoderRes, s.Mpeg2, s.AvcV, s.Mpeg4V);
    audio.SetDecoders(s.Ac3A, s.AacA);
}

void SaveCodecPages(const COptCodecs &video, const COptCodecsAudio &audio, AppSettings &s)
{
    video.GetDecoders(s.DvDecoderRes, s.Mpeg2, s.AvcV, s.Mpeg4V);
    audio.GetDecoders(s.Ac3A, s.AacA);
}

void LoadRenderPage(COptRender &page, const AppSettings &s, int rendererMask)
{
    page.m_renderer = s.Renderer;
    // The mask only tells the page which renderers exist. It is not part of the record, so
    // SaveRenderPage has nothing to write back for these three.
    page.m_evr = (rendererMask & kRendererMaskEvr) != 0;
    page.m_vmr9 = (rendererMask & kRendererMaskVmr9) != 0;
    page.m_vmr7 = (rendererMask & kRendererMaskVmr7) != 0;
    // Anything but 1 counts as 2, so a stored 0 or 7 arrives as 16:9 and is saved as 2 afterwards.
    page.m_forceAspect = s.FdarForce;
    // The page counts 2 as 16:9 and 1 as 4:3, as the record does.
    page.m_aspect = s.FdarMode == 1 ? 1 : 2;
}

void SaveRenderPage(const COptRender &page, AppSettings &s)
{
    s.Renderer = page.m_renderer;
    s.FdarForce = page.m_forceAspect;
    s.FdarMode = page.m_aspect == 1 ? 1 : 2;
}

void LoadCapturePage(COptCapture &page, const AppSettings &s)
{
    page.SetOptions(s.CapSTrig, s.CapAvi, s.CapSH, s.CapSM, s.CapSS, s.CapSNF, s.CapSplit, s.CapSlaveCam, s.CapCurTod);
}

// GetOptions lists its values in another order than SetOptions: CapAvi is second going in but
// sixth coming out. Keep both calls in step with the page when a value is added.
void SaveCapturePage(const COptCapture &page, AppSettings &s)
{
    // GetOptions fills these three through bool references, so they pass through locals and are
    // assigned to the record's own field types afterwards.
    bool split = false, slave = false, current = false;
    page.GetOptions(s.CapSTrig, s.CapSH, s.CapSM, s.CapSS, s.CapSNF, s.CapAvi, split, slave, current);
    s.CapSplit = split;
    s.CapSlaveCam = slave;
    s.CapCurTod = current;
}

// SetOptions brings the values into range, so the page can differ from the record before the user
// edits anything: a SplitTc of 0 shows as 1, a SplitTod of 1500 as 999 and a SplitDelay of 12 as
// 10.
void LoadSplitPage(COptSplit &page, const AppSettings &s)
{
    page.SetOptions(s.SplitSeq, s.SplitTrig, s.SplitTc, s.SplitTod, s.SplitDelay);
}

void SaveSplitPage(const COptSplit &page, AppSettings &s)
{
    page.GetOptions(s.SplitSeq, s.SplitTrig, s.SplitTc, s.SplitTod, s.SplitDelay);
}

void LoadMetaEditPage(COptMetaEdit &page, const AppSettings &s)
{
    page.SetTimecodeEdit(s.MdTc, s.MdTcMode, s.MdTcH, s.MdTcM, s.MdTcS, s.MdTcF);
    page.SetDateTimeEdit(s.MdDt, s.MdDtMode, s.MdDtYe, s.MdDtMo, s.MdDtDa, s.MdDtHo, s.MdDtMi, s.MdDtSe);
    // The user bits, wide and NTSC values have no setter call here and go straight into the page's
    // fields, unlike the timecode and date above.
    page.m_ubOn = s.MdUb;
    page.m_ub[0] = s.MdUb1;
    page.m_ub[1] = s.MdUb2;
    page.m_ub[2] = s.MdUb3;
    page.m_ub[3] = s.MdUb4;
    page.m_wideOn = s.MdWide;
    page.m_wide = s.MdWideSel;
    page.m_ntscOn = s.MdNtsc;
    page.m_ntscDropFrame = s.MdNtscDf ? 1 : 0;
}

void SaveMetaEditPage(const COptMetaEdit &page, AppSettings &s)
{
    // One local serves three getters in turn. Each result has to be stored in the record before
    // the next call overwrites it.
    int on = 0;
    page.GetTimecodeEdit(on, s.MdTcMode, s.MdTcH, s.MdTcM, s.MdTcS, s.MdTcF);
    s.MdTc = Flag(on);
    page.GetDateTimeEdit(on, s.MdDtMode, s.MdDtYe, s.MdDtMo, s.MdDtDa, s.MdDtHo, s.MdDtMi, s.MdDtSe);
    s.MdDt = Flag(on);
    page.GetUserBitsEdit(on, s.MdUb1, s.MdUb2, s.MdUb3, s.MdUb4);
    s.MdUb = Flag(on);
    s.MdWide = page.m_wideOn;
    s.MdWideSel = Flag(page.m_wide);
    s.MdNtsc = page.m_ntscOn;
    s.MdNtscDf = page.m_ntscDropFrame;
}

void LoadExportPage(COptExport &page, const AppSettings &s)
{
    page.m_mode = s.ExpOp;
    page.m_header = s.ExpH;
}

void SaveExportPage(const COptExport &page, AppSettings &s)
{
    s.ExpOp = page.m_mode;
    s.ExpH = page.m_header;
}

// The file type only informs the page about the tool's file; SaveSubtitlePage returns just the
// layout.
void LoadSubtitlePage(COptSubtitle &page, const AppSettings &s, int fileType)
{
    page.m_layout = s.ExpSubOp;
    page.m_fileType = fileType;
}

void SaveSubtitlePage(const COptSubtitle &page, AppSettings &s)
{
    s.ExpSubOp = page.m_layout;
}

// Each page pointer is tested on its own, so a sheet can pass just the pages it shows. The Burn-in
// page also receives the pointers to its positioning and appearance siblings, which stay null when
// the sheet lacks them.
void LoadBurnInPages(const BurnInPages &pages, const AppSettings &s, int fileType, bool timeStamp,
                     const QString &previewFile)
{
    // Layout 0 is the advanced one. The flag is worked out once because the positioning and
    // appearance pages both need it but do not hold the layout themselves.
    const bool advanced = s.BurnPT == 0;
    if (COptBurnOutput *o = pages.output) {
        o->m_outputType = s.BurnFType;
        o->m_wmvQuality = s.BurnWmvQual;
        o->m_wmvDeinterlace = s.BurnWmvDeint;
        o->m_wmvResize = s.BurnWmvResize;
        o->m_wmvWidth = s.BurnWmvResizeW;
        o->m_wmvHeight = s.BurnWmvResizeH;
        o->m_wmvAudio = s.BurnWmvIA;
        o->m_wmvPcm = s.BurnWmvUAD;
        o->SetCompressorName(s.BurnCompName);
        // The AVI and MPG sizes come down to multiples of 4 on the way in.
        o->m_aviResize = s.BurnAviResize;
        // Clearing the two lowest bits rounds down: 722 becomes 720, while 1080 stays. The WMV
        // size above is passed on unrounded.
        o->m_aviWidth = s.BurnAviResizeW & ~3;
        o->m_aviHeight = s.BurnAviResizeH & ~3;
        o->m_aviAudio = s.BurnIA;
        o->m_aviPcm = s.BurnUAD;
        o->m_transparent = s.BurnTBG;
        o->m_crop = s.BurnCR;
        o->m_mpgRate = s.BurnMpgRate;
        o->m_mpgResize = s.BurnMpgResize;
        o->m_mpgWidth = s.BurnMpgResizeW & ~3;
        o->m_mpgHeight = s.BurnMpgResizeH & ~3;
        o->m_mpgAudio = s.BurnMpgIA;
        o->m_dvdRate = s.BurnMpgDvdRate;
        o->m_dvdAudio = s.BurnMpgDvdIA;
    }
    if (COptBurn *b = pages.burn) {
        b->SetBurnPeriod(s.BurnMode, s.BurnD, s.BurnDU);
        b->m_itemMask = s.BurnItem;
        b->m_customText = s.BurnCustTOn;
        b->m_logo = s.BurnLogoOn;
        b->SetTextProperties(s.BurnTB, s.BurnOB, s.BurnTR, s.BurnOM);
        b->m_always43 = s.BurnTSNS;
        b->m_layout = s.BurnPT;
        b->m_fileType = fileType;
        b->m_timeStamp = timeStamp;
        // The page keeps plain pointers to its siblings, so they have to live as long as it uses
        // them.
        b->m_pUser = pages.positioning;
        b->m_pAppearance = pages.appearance;
    }
    if (COptBurnUser *u = pages.positioning) {
        // The logo position comes before the custom text position here, but GetPositions in
        // SaveBurnInPages returns them the other way round.
        u->SetPositions(s.BurnUPV, s.BurnLogoPos, s.BurnCustTPos);
        u->m_advanced = advanced;
        u->m_fileType = fileType;
        u->m_timeStamp = timeStamp;
    }
    if (COptBurnAppearance *a = pages.appearance) {
        a->m_advanced = advanced;
        a->m_timeStamp = timeStamp;
        a->SetFont(s.BurnUFP, s.BurnUFN, s.BurnUFH);
        a->m_lcid = s.Lcid;
        // BurnCustI packs two switches: bit 1 for the custom date and bit 2 for the custom time. A
        // value of 3 turns both on, 2 only the time.
        a->m_customDate = (s.BurnCustI & 1) != 0;
        a->m_customTime = (s.BurnCustI & 2) != 0;
        a->m_dateTemplate = s.BurnCustRD;
        a->m_timeTemplate = s.BurnCustRT;
        a->SetCustomText(s.BurnCustTT);
        if (!previewFile.isEmpty())
            a->m_previewFile = previewFile;
        a->SetLogo(s.BurnLogoPath, s.BurnLogoTR, s.BurnLogoH);
    }
}

// Settings that belong to an absent page keep their old values, since each block runs only for a
// page that was passed in.
void SaveBurnInPages(const BurnInPages &pages, AppSettings &s, bool timeStamp)
{
    if (COptBurnOutput *o = pages.output) {
        s.BurnFType = o->m_outputType;
        s.BurnWmvQual = o->m_wmvQuality;
        s.BurnWmvDeint = o->m_wmvDeinterlace;
        s.BurnWmvResize = o->m_wmvResize;
        s.BurnWmvResizeW = o->m_wmvWidth;
        s.BurnWmvResizeH = o->m_wmvHeight;
        s.BurnWmvIA = o->m_wmvAudio;
        s.BurnWmvUAD = o->m_wmvPcm;
        s.BurnCompName = o->m_compressorName;
        // The AVI and MPG resize values are asked from the page instead of being read from its
        // fields as the WMV ones are.
        o->GetAviResize(s.BurnAviResize, s.BurnAviResizeW, s.BurnAviResizeH);
        s.BurnIA = o->m_aviAudio;
        s.BurnUAD = o->m_aviPcm;
        s.BurnTBG = o->m_transparent;
        s.BurnCR = o->m_crop;
        s.BurnMpgRate = o->m_mpgRate;
        o->GetMpgResize(s.BurnMpgResize, s.BurnMpgResizeW, s.BurnMpgResizeH);
        s.BurnMpgIA = o->m_mpgAudio;
        s.BurnMpgDvdRate = o->m_dvdRate;
        s.BurnMpgDvdIA = o->m_dvdAudio;
    }
    if (COptBurn *b = pages.burn) {
        // These three are the values that SetBurnPeriod took on loading, read back from the
        // fields.
        s.BurnMode = b->m_startOfFile;
        s.BurnD = b->m_duration;
        s.BurnDU = b->m_unit;
        // A time-stamp sheet must not overwrite the item choice that the ordinary burn-in sheets
        // share through the record.
        if (!timeStamp)
            s.BurnItem = b->m_itemMask;
        s.BurnCustTOn = b->m_customText;
        s.BurnLogoOn = b->m_logo;
        b->GetTextProperties(s.BurnTB, s.BurnOB, s.BurnTR, s.BurnOM);
        s.BurnTSNS = b->m_always43;
        s.BurnPT = b->m_layout;
    }
    if (COptBurnUser *u = pages.positioning)
        u->GetPositions(s.BurnUPV, s.BurnCustTPos, s.BurnLogoPos);
    if (COptBurnAppearance *a = pages.appearance) {
        // GetFont returns name, height and then BurnUFP, whereas SetFont takes BurnUFP first.
        a->GetFont(s.BurnUFN, s.BurnUFH, s.BurnUFP);
        s.Lcid = a->m_lcid;
        // Rebuilds the mask that LoadBurnInPages takes apart: time alone gives 2, both give 3.
        // Other bits in the old value are dropped.
        s.BurnCustI = (a->m_customTime ? 2 : 0) | (a->m_customDate ? 1 : 0);
        s.BurnCustRD = a->m_dateTemplate;
        s.BurnCustRT = a->m_timeTemplate;
        s.BurnCustTT = a->m_customText;
        a->GetLogo(s.BurnLogoPath, s.BurnLogoTR, s.BurnLogoH);
    }
}

// The Options command has no tool file, so the burn-in and subtitle pages get file type 0 and
// time-stamp mode is off. The add-ons page takes nothing from the record.
void OptionsPages::Load(const AppSettings &s, int rendererMask, CProfileStore *profile, const QString &previewFile)
{
    LoadGeneralPage(general, s);
    LoadMetaSourcePage(metaSource, s);
    LoadCodecPages(codecs, codecsAudio, s);
    LoadRenderPage(render, s, rendererMask);
    scenes.m_mask = s.SceneDetect;
    LoadBurnInPages(Burn(), s, 0, false, previewFile);
    LoadCapturePage(capture, s);
    LoadSplitPage(split, s);
    LoadMetaEditPage(metaEdit, s);
    LoadExportPage(exportPage, s);
    LoadSubtitlePage(subtitles, s, 0);
    // The page acts on the store itself, so the store has to stay alive while the sheet is open.
    displayMap.m_profile = profile;
}

// The list order is the order of the pages in the sheet. The sheet receives the addresses of this
// object's members, so the object must neither move nor be destroyed while the sheet uses them.
void OptionsPages::AddTo(COptionsSheet &sheet)
{
    for (CPropertyPage *page : std::initializer_list<CPropertyPage *>{
             &general, &metaSource, &codecs, &codecsAudio, &render, &scenes, &burn, &positioning, &appearance, &output,
             &capture, &split, &metaEdit, &exportPage, &subtitles, &addons, &displayMap})
        sheet.AddPage(page);
}

// The add-ons and map pages have no values in the record and are left out. The method is not const
// because Burn() hands out writable page pointers.
void OptionsPages::Save(AppSettings &s)
{
    SaveGeneralPage(general, s);
    SaveMetaSourcePage(metaSource, s);
    SaveCodecPages(codecs, codecsAudio, s);
    SaveRenderPage(render, s);
    SaveBurnInPages(Burn(), s, false);
    SaveCapturePage(capture, s);
    SaveSplitPage(split, s);
    SaveMetaEditPage(metaEdit, s);
    SaveExportPage(exportPage, s);
    SaveSubtitlePage(subtitles, s);
    s.SceneDetect = scenes.m_mask;
}
