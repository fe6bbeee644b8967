/*
 * Chooses the property pages for an open file by its player family and shows them in one modal
 * sheet. Each page gets its inputs through public members before it is added, and its list is
 * filled later, when the page is first shown. The geotagging pages are the exception: their scan
 * runs here, because its result decides whether the tab exists. A page that was added belongs to
 * the sheet; one left out has no owner and must be deleted on the spot.
 */
#include "app/properties/FilePropertiesSheet.h"

#include "app/properties/FilePropAVC.h"
#include "app/properties/FilePropDV.h"
#include "app/properties/FilePropM2T.h"
#include "app/properties/FilePropMP4.h"
#include "app/properties/FilePropPS.h"
#include "dv/DVFile.h"

namespace {
// The player families that choose the pages (the main window's GraphKind values).
enum : int { KindHdv1080 = 3, KindHdv720 = 4, KindAvchd = 5, KindProgramStream = 6, KindMp4 = 7, KindDVInMp4 = 8 };
} // namespace

std::unique_ptr<CFilePropertiesSheet> BuildFilePropertiesSheet(CDVFile& file, int graphKind, int dateFormat,
                                                               QWidget* parent)
{
    if (file.m_file == kNoFile) return nullptr;
    auto sheet = std::make_unique<CFilePropertiesSheet>(parent);
    const FileHandle h = file.m_file;
    switch (graphKind) {
    case KindHdv1080:
    case KindHdv720: {
        auto* page = new CFilePropM2T;
        page->m_hFile = h;
        page->m_graphKind = graphKind;
        sheet->AddPage(page);
        break;
    }
    case KindAvchd: {
        auto* general = new CFilePropAVC;
        auto* geo = new CFilePropAVCGPS;
        general->m_hFile = geo->m_hFile = h;
        geo->m_dateFormat = dateFormat;
        // Scan needs the handle set above. The copies that follow read what the geotagging page
        // holds after it, so they must come before the delete.
        const bool fix = geo->Scan();
        // The camera values reach the general page whether or not the fix does.
        general->m_maker = geo->m_maker;
        general->m_zone = geo->m_zone;
        general->m_model = geo->m_model;
        sheet->AddPage(general);
        if (fix) sheet->AddPage(geo);
        else delete geo;
        break;
    }
    case KindProgramStream: {
        auto* general = new CFilePropPS;
        auto* geo = new CFilePropPSGPS;
        general->m_hFile = geo->m_hFile = h;
        general->m_graphKind = graphKind;
        geo->m_dateFormat = dateFormat;
        // Tabs stand in the order of adding, so the general page goes in first.
        sheet->AddPage(general);
        if (geo->Scan()) sheet->AddPage(geo);
        else delete geo;
        break;
    }
    case KindMp4: {
        auto* general = new CFilePropMP4;
        auto* geo = new CFilePropMP4GPS;
        general->m_hFile = geo->m_hFile = h;
        geo->m_dateFormat = dateFormat;
        sheet->AddPage(general);
        if (geo->ReadFix()) sheet->AddPage(geo);
        else delete geo;
        break;
    }
    case KindDVInMp4: {
        auto* page = new CFilePropDV25MP4;
        page->m_hFile = h;
        sheet->AddPage(page);
        break;
    }
    default: {
        // DV AVI, raw DV and any kind not known.
        auto* page = new CFilePropAvi;
        // This page works on the model itself instead of a bare handle, so the model must outlive
        // the sheet.
        page->m_pDVFile = &file;
        sheet->AddPage(page);
        break;
    }
    }
    return sheet;
}

void RunFilePropertiesSheet(CDVFile& file, int graphKind, int dateFormat, QWidget* parent)
{
    std::unique_ptr<CFilePropertiesSheet> sheet = BuildFilePropertiesSheet(file, graphKind, dateFormat, parent);
    // A null sheet means no open file. exec returns when the user closes the sheet, and the
    // pointer then destroys it with its pages.
    if (sheet) sheet->exec();
}
