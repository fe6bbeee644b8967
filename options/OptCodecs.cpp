/*
 * Runs two option pages where the user picks a decoder for compressed video and audio formats,
 * plus full or half resolution for the DV decoder. Each format has two copies of its choice: the
 * setter fills both, a Select button changes the edited one through a modal dialog, and OnOK
 * copies it over the committed one that the getter returns. The owner therefore calls the setter
 * before the page is shown and the getter after OnOK. On the video page, built-in MPEG-2 and AVC
 * decoders are displayed with a suffix taken from a Quick Sync query, while the stored name stays
 * without it.
 */
#include "options/OptCodecs.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>

#include "foundation/CodecUtils.h"
#include "options/DecoderSelect.h"
#include "platform/MessageBoxService.h"

namespace
{
// The values 1218 and 1219 occur twice, as MPEG-4 ids on the video page and as AC-3 ids on the
// audio page. The two sets go to different pages, so they do not meet; ids used on one page have
// to differ.
enum : int {
    IDC_FULL = 1007,
    IDC_HALF = 1008,
    IDC_MPEG2_NAME = 1216,
    IDC_AVC_NAME = 1217,
    IDC_MPEG4_NAME = 1218,
    IDC_MPEG2_SELECT = 1214,
    IDC_AVC_SELECT = 1215,
    IDC_MPEG4_SELECT = 1219,
    IDC_AC3_NAME = 1218,
    IDC_AAC_NAME = 1220,
    IDC_AC3_SELECT = 1219,
    IDC_AAC_SELECT = 1221,
};

bool ShiftHeld()
{
    return QGuiApplication::keyboardModifiers() & Qt::ShiftModifier;
}

// Runs a selection dialog for the edited choice; true with the new choice after OK.
bool RunSelect(CDecoderSelectDialog &dialog, CodecChoice &edited)
{
    // Shift is sampled just before the dialog opens, so it has to be held while Select is clicked;
    // pressing it later does not change m_verbose.
    dialog.m_verbose = ShiftHeld();
    dialog.m_clsid = edited.clsid;
    dialog.m_name = edited.name;
    if (dialog.DoModal() != IDOK)
        return false;
    // Reached only after OK, so a cancelled dialog leaves the edited choice untouched. Id and name
    // are replaced together, which keeps them describing the same decoder.
    edited = CodecChoice{dialog.m_clsid, dialog.m_name};
    return true;
}

} // namespace

// ---- COptCodecs -------------------------------------------------------------------------------------

COptCodecs::COptCodecs()
    : CPropertyPage(182, QStringLiteral("Video Decoders"), QSize(279, 250),
                    QStringLiteral("Options_Video_Decoders.htm"))
{
}

void COptCodecs::SetDecoders(int dvResolution, const CodecChoice &mpeg2, const CodecChoice &avc,
                             const CodecChoice &mpeg4)
{
    m_dvResolution = dvResolution == 1 ? 1 : 0;
    // Both copies start equal, so an OnOK without any selection writes back the choice that was
    // given.
    m_mpeg2 = m_mpeg2Edit = mpeg2;
    m_avc = m_avcEdit = avc;
    m_mpeg4 = m_mpeg4Edit = mpeg4;
}

void COptCodecs::GetDecoders(int &dvResolution, CodecChoice &mpeg2, CodecChoice &avc, CodecChoice &mpeg4) const
{
    // Hands out the committed copies, so a decoder picked on the page does not show here until
    // OnOK has run.
    dvResolution = m_dvResolution;
    mpeg2 = m_mpeg2;
    avc = m_avc;
    mpeg4 = m_mpeg4;
}

QString COptCodecs::SuffixedName(const QString &name, DWORD implementation)
{
    // The higher bits are masked off before the test: 0x0102 gives 2 and so "(hardware)", 0x0301
    // gives 1 and so "(software)". Every low byte from 2 to 255 counts as hardware.
    switch (implementation & 0xFF) {
    case 0:
        return name + QStringLiteral(" (unsupported)");
    case 1:
        return name + QStringLiteral(" (software)");
    default:
        return name + QStringLiteral(" (hardware)");
    }
}

void COptCodecs::BuildControls()
{
    AddGroup(0, QStringLiteral("Microsoft DV Decoder"), QRect(7, 7, 265, 46));
    AddLabel(0, QStringLiteral("Decoder Resolution:"), QRect(16, 19, 100, 8));
    AddRadio(IDC_FULL, QStringLiteral("Full (720x480 NTSC, 720x576 PAL)"), QRect(16, 29, 200, 10), true);
    AddRadio(IDC_HALF, QStringLiteral("Half (360x240 NTSC, 360x288 PAL)"), QRect(16, 40, 200, 10));
    const struct {
        int edit, button;
        const char *group, *text;
        int y;
    } decoders[] = {
        {IDC_MPEG2_NAME, IDC_MPEG2_SELECT, "MPEG-2 Video Decoder",
         "This video decoder is required to play and burn-in HDV and MPEG-2 Program Stream files, and some MP4/MOV "
         "files.",
         60},
        {IDC_AVC_NAME, IDC_AVC_SELECT, "AVC/H.264 Video Decoder",
         "This video decoder is required to play and burn-in AVCHD files and some MP4/MOV files.", 120},
        {IDC_MPEG4_NAME, IDC_MPEG4_SELECT, "MPEG-4 Part 2 Video Decoder",
         "This video decoder is required to play and burn-in some MP4/MOV files.", 180},
    };
    // All positions in a group are offsets from its y. The group at 60 has its text at 72 and its
    // name box and button at 93, and it ends at 115, five units above the next group at 120.
    for (const auto &d : decoders) {
        AddGroup(0, QString::fromLatin1(d.group), QRect(7, d.y, 265, 55));
        AddLabel(0, QString::fromLatin1(d.text), QRect(16, d.y + 12, 248, 18));
        AddEdit(d.edit, QRect(16, d.y + 33, 190, 13), true);
        AddButton(d.button, QStringLiteral("Select"), QRect(212, d.y + 33, 50, 13));
        NameBox(d.button, QStringLiteral("Select ") + QString::fromLatin1(d.group)); // each group has its "Select"
    }
    connect(ItemAs<QPushButton>(IDC_MPEG2_SELECT), &QPushButton::clicked, this, [this] { OnSelectMpeg2Decoder(); });
    connect(ItemAs<QPushButton>(IDC_AVC_SELECT), &QPushButton::clicked, this, [this] { OnSelectAvcDecoder(); });
    connect(ItemAs<QPushButton>(IDC_MPEG4_SELECT), &QPushButton::clicked, this, [this] { OnSelectMpeg4Decoder(); });
}

bool COptCodecs::OnInitDialog()
{
    // Marks the controls as ready to be read; OnOK does nothing until this is set.
    m_bCreated = true;
    CheckRadioButton({IDC_FULL, IDC_HALF}, m_dvResolution == 1 ? IDC_HALF : IDC_FULL);
    return true;
}

// Writes the decoder names here and not in OnInitDialog, so the names and the Quick Sync state are
// refreshed whenever the page is activated.
bool COptCodecs::OnSetActive()
{
    const GUID &ownMpeg2 = GetDecoderKindInfo(DecoderKind::Mpeg2).builtInClsid;
    const GUID &ownAvc = GetDecoderKindInfo(DecoderKind::Avc).builtInClsid;
    const bool mpeg2BuiltIn = m_mpeg2Edit.clsid == ownMpeg2;
    const bool avcBuiltIn = m_avcEdit.clsid == ownAvc;
    DWORD code = 0;
    if (mpeg2BuiltIn || avcBuiltIn) {
        DWORD impl = 0;
        // One query serves both names, and it is skipped when neither decoder is the built-in one.
        // A failed query counts as 0, which SuffixedName shows as "(unsupported)".
        code = SUCCEEDED(QueryQuickSyncImpl(&impl)) ? (impl & 0xFF) : 0;
    }
    ItemAs<QLineEdit>(IDC_MPEG2_NAME)->setText(mpeg2BuiltIn ? SuffixedName(m_mpeg2Edit.name, code) : m_mpeg2Edit.name);
    ItemAs<QLineEdit>(IDC_AVC_NAME)->setText(avcBuiltIn ? SuffixedName(m_avcEdit.name, code) : m_avcEdit.name);
    ItemAs<QLineEdit>(IDC_MPEG4_NAME)->setText(m_mpeg4Edit.name);
    return true;
}

void COptCodecs::OnSelectMpeg2Decoder()
{
    CMpegDecoderSelect dialog(this);
    if (!RunSelect(dialog, m_mpeg2Edit))
        return;
    // The suffix is added to this copy. Adding it to m_mpeg2Edit.name would commit it with the
    // choice and append a second one at the next activation.
    QString text = m_mpeg2Edit.name;
    DWORD impl = 0;
    // The class id is compared first, so choosing another decoder does not start a query. If the
    // query fails, the plain name is shown.
    if (m_mpeg2Edit.clsid == GetDecoderKindInfo(DecoderKind::Mpeg2).builtInClsid &&
        SUCCEEDED(QueryQuickSyncImpl(&impl)))
        text = SuffixedName(text, impl);
    ItemAs<QLineEdit>(IDC_MPEG2_NAME)->setText(text);
}

void COptCodecs::OnSelectAvcDecoder()
{
    CAVCDecoderSelect dialog(this);
    if (!RunSelect(dialog, m_avcEdit))
        return;
    QString text = m_avcEdit.name;
    DWORD impl = 0;
    if (m_avcEdit.clsid == GetDecoderKindInfo(DecoderKind::Avc).builtInClsid && SUCCEEDED(QueryQuickSyncImpl(&impl)))
        text = SuffixedName(text, impl);
    ItemAs<QLineEdit>(IDC_AVC_NAME)->setText(text);
}

void COptCodecs::OnSelectMpeg4Decoder()
{
    CMPEG4DecoderSelect dialog(this);
    if (RunSelect(dialog, m_mpeg4Edit))
        ItemAs<QLineEdit>(IDC_MPEG4_NAME)->setText(m_mpeg4Edit.name);
}

void COptCodecs::OnOK()
{
    // A page that was never opened has no controls to read, so its committed values stay as the
    // setter left them.
    if (!m_bCreated)
        return;
    m_dvResolution = IsChecked(IDC_HALF) ? 1 : 0;
    m_mpeg2 = m_mpeg2Edit;
    m_avc = m_avcEdit;
    m_mpeg4 = m_mpeg4Edit;
}

// ---- COptCodecsAudio --------------------------------------------------------------------------------

COptCodecsAudio::COptCodecsAudio()
    : CPropertyPage(190, QStringLiteral("Audio Decoders"), QSize(279, 150),
                    QStringLiteral("Options_Audio_Decoders.htm"))
{
}

void COptCodecsAudio::SetDecoders(const CodecChoice &ac3, const CodecChoice &aac)
{
    m_ac3 = m_ac3Edit = ac3;
    m_aac = m_aacEdit = aac;
}

void COptCodecsAudio::GetDecoders(CodecChoice &ac3, CodecChoice &aac) const
{
    ac3 = m_ac3;
    aac = m_aac;
}

void COptCodecsAudio::BuildControls()
{
    const struct {
        int edit, button;
        const char *group, *text;
        int y;
    } decoders[] = {
        {IDC_AC3_NAME, IDC_AC3_SELECT, "AC-3 Audio Decoder",
         "This audio decoder is required to play most AVCHD and MPEG-2 Program Stream files.", 7},
        {IDC_AAC_NAME, IDC_AAC_SELECT, "AAC Audio Decoder",
         "This audio decoder is required to play some MP4/MOV files.", 67},
    };
    for (const auto &d : decoders) {
        AddGroup(0, QString::fromLatin1(d.group), QRect(7, d.y, 265, 55));
        AddLabel(0, QString::fromLatin1(d.text), QRect(16, d.y + 12, 248, 18));
        AddEdit(d.edit, QRect(16, d.y + 33, 190, 13), true);
        AddButton(d.button, QStringLiteral("Select"), QRect(212, d.y + 33, 50, 13));
        NameBox(d.button, QStringLiteral("Select ") + QString::fromLatin1(d.group)); // each group has its "Select"
    }
    connect(ItemAs<QPushButton>(IDC_AC3_SELECT), &QPushButton::clicked, this, [this] { OnSelectAc3Decoder(); });
    connect(ItemAs<QPushButton>(IDC_AAC_SELECT), &QPushButton::clicked, this, [this] { OnSelectAacDecoder(); });
}

bool COptCodecsAudio::OnInitDialog()
{
    m_bCreated = true;
    // No suffix is involved on this page, so filling the names once is enough; afterwards the
    // Select handlers update the box they belong to.
    ItemAs<QLineEdit>(IDC_AC3_NAME)->setText(m_ac3Edit.name);
    ItemAs<QLineEdit>(IDC_AAC_NAME)->setText(m_aacEdit.name);
    return true;
}

void COptCodecsAudio::OnSelectAc3Decoder()
{
    CAC3DecoderSelect dialog(this);
    if (RunSelect(dialog, m_ac3Edit))
        ItemAs<QLineEdit>(IDC_AC3_NAME)->setText(m_ac3Edit.name);
}

void COptCodecsAudio::OnSelectAacDecoder()
{
    CAACDecoderSelect dialog(this);
    if (RunSelect(dialog, m_aacEdit))
        ItemAs<QLineEdit>(IDC_AAC_NAME)->setText(m_aacEdit.name);
}

void COptCodecsAudio::OnOK()
{
    if (!m_bCreated)
        return;
    m_ac3 = m_ac3Edit;
    m_aac = m_aacEdit;
}
