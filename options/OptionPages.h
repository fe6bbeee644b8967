#pragma once
// Copying the settings record into the option pages before a sheet opens, and the pages' values back into
// it after OK. Every sheet of the program (Options, the tools' confirmations, later the batch's and the
// capture window's) fills and reads its pages through these.
#include <QString>

#include "options/AppSettings.h"

class COptGeneral;
class COptMetaSource;
class COptCodecs;
class COptCodecsAudio;
class COptRender;
class COptSceneDetect;
class COptBurn;
class COptBurnUser;
class COptBurnAppearance;
class COptBurnOutput;
class COptCapture;
class COptSplit;
class COptMetaEdit;
class COptExport;
class COptSubtitle;

void LoadGeneralPage(COptGeneral &page, const AppSettings &s);
void SaveGeneralPage(const COptGeneral &page, AppSettings &s);
void LoadMetaSourcePage(COptMetaSource &page, const AppSettings &s);
void SaveMetaSourcePage(const COptMetaSource &page, AppSettings &s);
void LoadCodecPages(COptCodecs &video, COptCodecsAudio &audio, const AppSettings &s);
void SaveCodecPages(const COptCodecs &video, const COptCodecsAudio &audio, AppSettings &s);
// rendererMask: the kRendererMask* bits of the renderers that exist.
void LoadRenderPage(COptRender &page, const AppSettings &s, int rendererMask);
void SaveRenderPage(const COptRender &page, AppSettings &s);
void LoadCapturePage(COptCapture &page, const AppSettings &s);
void SaveCapturePage(const COptCapture &page, AppSettings &s);
void LoadSplitPage(COptSplit &page, const AppSettings &s);
void SaveSplitPage(const COptSplit &page, AppSettings &s);
void LoadMetaEditPage(COptMetaEdit &page, const AppSettings &s);
void SaveMetaEditPage(const COptMetaEdit &page, AppSettings &s);
void LoadExportPage(COptExport &page, const AppSettings &s);
void SaveExportPage(const COptExport &page, AppSettings &s);
void LoadSubtitlePage(COptSubtitle &page, const AppSettings &s, int fileType);
void SaveSubtitlePage(const COptSubtitle &page, AppSettings &s);

// The burn-in group of a sheet; any page but the Burn-in page may be absent.
struct BurnInPages {
    COptBurn *burn = nullptr;
    COptBurnUser *positioning = nullptr;
    COptBurnAppearance *appearance = nullptr;
    COptBurnOutput *output = nullptr;
};
// fileType: the DVFileType of the tool's file (0 for the Options command); previewFile: the path the custom
// text previews against (empty keeps the page's example).
void LoadBurnInPages(const BurnInPages &pages, const AppSettings &s, int fileType, bool timeStamp,
                     const QString &previewFile);
// In time-stamp mode "BurnItem" stays as it was.
void SaveBurnInPages(const BurnInPages &pages, AppSettings &s, bool timeStamp);

// ---- The Options sheet's seventeen pages, in the order the sheet shows them.
#include "options/OptAddons.h"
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
#include "options/OptSceneDetect.h"
#include "options/OptSplit.h"

class CProfileStore;
class COptionsSheet;

struct OptionsPages {
    COptGeneral general;
    COptMetaSource metaSource;
    COptCodecs codecs;
    COptCodecsAudio codecsAudio;
    COptRender render;
    COptSceneDetect scenes;
    COptBurn burn;
    COptBurnUser positioning;
    COptBurnAppearance appearance;
    COptBurnOutput output;
    COptCapture capture;
    COptSplit split;
    COptMetaEdit metaEdit;
    COptExport exportPage;
    COptSubtitle subtitles;
    COptAddons addons;
    COptAddonsDisplayMap displayMap;

    BurnInPages Burn() { return {&burn, &positioning, &appearance, &output}; }
    // Every page filled from the record; profile: the store the Display Map page acts on; previewFile as
    // LoadBurnInPages takes it.
    void Load(const AppSettings &s, int rendererMask, CProfileStore *profile, const QString &previewFile);
    void AddTo(COptionsSheet &sheet);
    // The pages back into the record after OK, the scene mask included.
    void Save(AppSettings &s);
};
