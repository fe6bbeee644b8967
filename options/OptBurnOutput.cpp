/*
 * Runs the settings page that selects the output file type (AVI, WMV, MPG or MPG for DVD) and the
 * options of each type. The options form four groups of controls laid over each other, and
 * OnTypeClicked shows the one that belongs to the chosen type. Components that may be absent are
 * tested by creating them: the MPEG-2 encoder before an MPG type is accepted, the resizer when AVI
 * or MPG resizing is ticked. OnInitDialog loads the members into the controls, OnKillActive checks
 * the six resize boxes, and OnOK stores the result. The compressor picked in the dialog stays
 * pending until OnOK.
 */
#include "options/OptBurnOutput.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include "controls/UpDownEdit.h"
#include "foundation/ErrorTexts.h"
#include "options/OutputCompressorSelect.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"

namespace
{
enum : int {
    IDC_COMMENT = 1233,
    IDC_WMV = 1247,
    IDC_AVI = 1248,
    IDC_MPG = 1263,
    IDC_DVD = 1264,
    IDC_WMV_GROUP = 1221,
    IDC_WMV_QUALITY = 1249,
    IDC_WMV_QUALITY_VALUE = 1256,
    IDC_WMV_DEINT = 1077,
    IDC_WMV_RESIZE = 1243,
    IDC_WMV_WIDTH = 1252,
    IDC_WMV_HEIGHT = 1254,
    IDC_WMV_AUDIO = 1075,
    IDC_WMV_PCM = 1076,
    IDC_AVI_GROUP = 1217,
    IDC_COMPRESSOR = 1218,
    IDC_SELECT = 1219,
    IDC_AVI_RESIZE = 1244,
    IDC_AVI_WIDTH = 1257,
    IDC_AVI_HEIGHT = 1261,
    IDC_AVI_AUDIO = 1070,
    IDC_AVI_PCM = 1073,
    IDC_TRANSPARENT = 1071,
    IDC_CROP = 1072,
    IDC_MPG_GROUP = 1220,
    IDC_MPG_RATE = 1266,
    IDC_MPG_RATE_VALUE = 1267,
    IDC_MPG_RESIZE = 1245,
    IDC_MPG_WIDTH = 1268,
    IDC_MPG_HEIGHT = 1271,
    IDC_MPG_AUDIO = 1074,
    IDC_DVD_GROUP = 1222,
    IDC_DVD_RATE = 1274,
    IDC_DVD_RATE_VALUE = 1275,
    IDC_DVD_MINUTES = 1276,
    IDC_DVD_AUDIO = 1079,
};
constexpr DWORD kMpgHelpTopic = 1012;
// IsEncoderMissing treats this result like an unregistered class.
constexpr HRESULT kLicenceMissing = HRESULT(0xC004F011);
// Indexed by output type, so the order has to match the values of AVI, WMV, MPG and MPG_DVD. It
// differs from the order of the groups, where WMV comes first, hence the second table.
const int kTypeButtons[4] = {IDC_AVI, IDC_WMV, IDC_MPG, IDC_DVD};
const int kTypeGroup[4] = {1, 0, 2, 3}; // output type -> settings group

// Rates are whole tenths of a megabit: 94 becomes "9.4 Mbps". The rate must not be negative, which
// the slider ranges starting at 10 ensure.
QString RateText(int rate)
{
    return QString::asprintf("%d.%d Mbps", rate / 10, rate % 10);
}

} // namespace

COptBurnOutput::COptBurnOutput()
    : CPropertyPage(188, QStringLiteral("Burn-in::Output"), QSize(279, 201),
                    QStringLiteral("Options_Burn-in_Output.htm"))
{
    // Found out here as well as in OnInitDialog, because GetAviResize and GetMpgResize use the
    // flag even if the page is never opened. Major version 6 is Windows Vista; a failed version
    // query counts as not available.
    int major = 0, minor = 0;
    m_resizingAvailable = GetClassicOsVersion(major, minor) && major >= 6;
}

// Sets both the stored name and the pending one. With only the first set, OnOK would write the
// older pending name back over it.
void COptBurnOutput::SetCompressorName(const QString &name)
{
    m_compressorName = name;
    m_compressorChosen = name;
}

// Clears the stored flag too, not just the returned one, when resizing is unavailable, which is
// why the method is not const. Width and height are returned even if the flag is 0.
void COptBurnOutput::GetAviResize(uint8_t &flag, int &width, int &height)
{
    if (!m_resizingAvailable)
        m_aviResize = 0;
    flag = m_aviResize;
    width = m_aviWidth;
    height = m_aviHeight;
}

void COptBurnOutput::GetMpgResize(uint8_t &flag, int &width, int &height)
{
    if (!m_resizingAvailable)
        m_mpgResize = 0;
    flag = m_mpgResize;
    width = m_mpgWidth;
    height = m_mpgHeight;
}

// Estimates the playing time of a full disc for a video rate in tenths of a megabit. For 60:
// 6000000 + 224000 is 6224000 bits per second, with 5 percent added and divided by 8 it is 816900
// bytes per second, which gives 5753 seconds and, rounded to the nearest minute, 96.
int COptBurnOutput::DvdMinutes(int rate)
{
    const int64_t bytesPerSecond = ((int64_t(rate) * 100000 + 224000) / 100) * 105 / 8;
    // The byte count does not fit into 32 bits, so the sum is done in 64. The test prevents a
    // division by zero and yields 0 minutes for a rate that leaves no bytes per second.
    const int64_t seconds = bytesPerSecond > 0 ? int64_t(4700372992LL) / bytesPerSecond : 0;
    return int((seconds + 30) / 60);
}

// Creates the encoder only to learn the result code; the ComPtr releases the instance on return.
// The test is repeated at each call, so it reflects the present state of the computer.
HRESULT COptBurnOutput::TestMpeg2Encoder()
{
    ComPtr<IBaseFilter> encoder;
    return CoCreateInstance(CLSID_Mpeg2Encoder, encoder);
}

// Separates "not there" from other failures. Only these two codes make OnTypeClicked refuse an MPG
// type; with another error the type can still be chosen.
bool COptBurnOutput::IsEncoderMissing(HRESULT hr)
{
    return hr == REGDB_E_CLASSNOTREG || hr == kLicenceMissing;
}

// Creates all controls once, including those of the groups that will be hidden, and connects them.
// Values and ranges are left to OnInitDialog.
void COptBurnOutput::BuildControls()
{
    AddLabel(IDC_COMMENT, QString(), QRect(7, 2, 265, 34));
    AddLabel(0,
             QStringLiteral("Note that this setting does not apply to DV AVI/MOV input file types whose output file "
                            "type is always DV AVI/MOV."),
             QRect(7, 36, 265, 16));
    AddGroup(1258, QStringLiteral("Output file type"), QRect(7, 53, 265, 38));
    // The two MPG types share the wider column: opening appends the encoder's note to both.
    AddRadio(IDC_WMV, QStringLiteral("WMV (VC-1 encoding)"), QRect(14, 64, 90, 10), true);
    AddRadio(IDC_AVI, QStringLiteral("AVI"), QRect(14, 77, 90, 10));
    AddRadio(IDC_MPG, QStringLiteral("MPG"), QRect(108, 64, 160, 10));
    AddRadio(IDC_DVD, QStringLiteral("MPG for DVD"), QRect(108, 77, 160, 10));

    // The four groups one below the other; StackGroups puts them in the WMV group's place.
    auto add = [this](int group, QWidget *w) { m_groups[group].push_back(w); };
    int y = 95;
    // The group box has to be the first widget added to its group, because StackGroups takes the
    // front one as the position of the whole group. This holds for all four.
    add(0, AddGroup(IDC_WMV_GROUP, QStringLiteral("WMV output settings"), QRect(7, y, 265, 92)));
    add(0, AddLabel(1250, QStringLiteral("Quality"), QRect(14, y + 13, 40, 8)));
    add(0, AddTrackBar(IDC_WMV_QUALITY, QRect(56, y + 10, 150, 14)));
    add(0, AddLabel(IDC_WMV_QUALITY_VALUE, QString(), QRect(210, y + 13, 30, 8)));
    add(0, AddCheck(IDC_WMV_DEINT, QStringLiteral("Deinterlace while encoding (interlaced input only)"),
                    QRect(14, y + 28, 250, 10)));
    add(0, AddCheck(IDC_WMV_RESIZE, QStringLiteral("Resize video to"), QRect(14, y + 43, 70, 10)));
    add(0, AddUpDown(IDC_WMV_WIDTH, 1253, QRect(86, y + 41, 38, 13)));
    add(0, AddLabel(1251, QStringLiteral("x"), QRect(127, y + 43, 6, 8)));
    add(0, AddUpDown(IDC_WMV_HEIGHT, 1255, QRect(135, y + 41, 38, 13)));
    add(0,
        AddCheck(IDC_WMV_AUDIO, QStringLiteral("Include audio stream in output WMV file"), QRect(14, y + 59, 250, 10)));
    // The doubled ampersand shows as a single one; a lone one would mark a shortcut key.
    add(0, AddCheck(IDC_WMV_PCM, QStringLiteral("Store audio in PCM format (uses AAC && AC-3 decoders)"),
                    QRect(24, y + 73, 240, 10)));

    y = 195;
    add(1, AddGroup(IDC_AVI_GROUP, QStringLiteral("AVI output settings"), QRect(7, y, 265, 100)));
    add(1, AddLabel(1277, QStringLiteral("AVI Video Compressor"), QRect(14, y + 13, 78, 8)));
    add(1, AddEdit(IDC_COMPRESSOR, QRect(94, y + 10, 120, 13), true));
    add(1, AddButton(IDC_SELECT, QStringLiteral("Select"), QRect(218, y + 10, 46, 13)));
    add(1, AddCheck(IDC_AVI_RESIZE, QStringLiteral("Resize video to"), QRect(14, y + 29, 70, 10)));
    add(1, AddUpDown(IDC_AVI_WIDTH, 1259, QRect(86, y + 27, 38, 13)));
    add(1, AddLabel(1260, QStringLiteral("x"), QRect(127, y + 29, 6, 8)));
    add(1, AddUpDown(IDC_AVI_HEIGHT, 1262, QRect(135, y + 27, 38, 13)));
    add(1,
        AddCheck(IDC_AVI_AUDIO, QStringLiteral("Include audio stream in output AVI file"), QRect(14, y + 45, 250, 10)));
    add(1, AddCheck(IDC_AVI_PCM, QStringLiteral("Store audio in PCM format (uses AAC && AC-3 decoders)"),
                    QRect(24, y + 58, 240, 10)));
    add(1, AddCheck(IDC_TRANSPARENT, QStringLiteral("Transparent background (alpha channel)"),
                    QRect(14, y + 72, 250, 10)));
    add(1, AddCheck(IDC_CROP, QStringLiteral("Crop to selected metadata"), QRect(24, y + 85, 240, 10)));

    y = 300;
    add(2, AddGroup(IDC_MPG_GROUP, QStringLiteral("MPG output settings"), QRect(7, y, 265, 64)));
    add(2, AddLabel(1265, QStringLiteral("Video Bitrate"), QRect(14, y + 13, 48, 8)));
    add(2, AddTrackBar(IDC_MPG_RATE, QRect(64, y + 10, 140, 14)));
    add(2, AddLabel(IDC_MPG_RATE_VALUE, QString(), QRect(208, y + 13, 58, 8)));
    add(2, AddCheck(IDC_MPG_RESIZE, QStringLiteral("Resize video to"), QRect(14, y + 29, 70, 10)));
    add(2, AddUpDown(IDC_MPG_WIDTH, 1269, QRect(86, y + 27, 38, 13)));
    add(2, AddLabel(1270, QStringLiteral("x"), QRect(127, y + 29, 6, 8)));
    add(2, AddUpDown(IDC_MPG_HEIGHT, 1272, QRect(135, y + 27, 38, 13)));
    add(2,
        AddCheck(IDC_MPG_AUDIO, QStringLiteral("Include audio stream in output mpg file (uses AAC && AC-3 decoders)"),
                 QRect(14, y + 46, 250, 10)));

    y = 370;
    add(3, AddGroup(IDC_DVD_GROUP, QStringLiteral("MPG for DVD output settings"), QRect(7, y, 265, 60)));
    add(3, AddLabel(1273, QStringLiteral("Video Bitrate"), QRect(14, y + 13, 48, 8)));
    add(3, AddTrackBar(IDC_DVD_RATE, QRect(64, y + 10, 140, 14)));
    add(3, AddLabel(IDC_DVD_RATE_VALUE, QString(), QRect(208, y + 13, 58, 8)));
    add(3, AddLabel(IDC_DVD_MINUTES, QString(), QRect(14, y + 28, 200, 8)));
    add(3,
        AddCheck(IDC_DVD_AUDIO, QStringLiteral("Include audio stream in output mpg file (uses AAC && AC-3 decoders)"),
                 QRect(14, y + 42, 250, 10)));

    // The boxes of a "Resize video to [w] x [h]" row are read by their row: the "x" between them names nothing.
    for (int id : {IDC_WMV_WIDTH, IDC_AVI_WIDTH, IDC_MPG_WIDTH})
        ItemAs<CUpDownEdit>(id)->setAccessibleName(QStringLiteral("Resize width"));
    for (int id : {IDC_WMV_HEIGHT, IDC_AVI_HEIGHT, IDC_MPG_HEIGHT})
        ItemAs<CUpDownEdit>(id)->setAccessibleName(QStringLiteral("Resize height"));

    // The loop index is the output type itself, as kTypeButtons is ordered by type.
    for (int i = 0; i < 4; ++i) {
        const int type = i;
        connect(ItemAs<QRadioButton>(kTypeButtons[i]), &QRadioButton::clicked, this,
                [this, type] { OnTypeClicked(type); });
    }
    // These three handlers each let one box depend on another. OnTypeClicked repeats the same
    // three rules after it shows a group, so a change here is needed there too.
    connect(ItemAs<QCheckBox>(IDC_WMV_AUDIO), &QCheckBox::clicked, this,
            [this] { Enable(IDC_WMV_PCM, IsChecked(IDC_WMV_AUDIO)); });
    connect(ItemAs<QCheckBox>(IDC_AVI_AUDIO), &QCheckBox::clicked, this,
            [this] { Enable(IDC_AVI_PCM, IsChecked(IDC_AVI_AUDIO)); });
    connect(ItemAs<QCheckBox>(IDC_TRANSPARENT), &QCheckBox::clicked, this,
            [this] { Enable(IDC_CROP, IsChecked(IDC_TRANSPARENT)); });
    // Only the AVI and MPG resize boxes are tied to a check of the system; the WMV one has no
    // handler.
    connect(ItemAs<QCheckBox>(IDC_AVI_RESIZE), &QCheckBox::clicked, this, [this] { OnResizeClicked(true); });
    connect(ItemAs<QCheckBox>(IDC_MPG_RESIZE), &QCheckBox::clicked, this, [this] { OnResizeClicked(false); });
    connect(ItemAs<QPushButton>(IDC_SELECT), &QPushButton::clicked, this, [this] { OnSelectCompressor(); });
    // valueChanged also comes when code sets a slider, so the labels follow during OnInitDialog as
    // well.
    for (int id : {IDC_WMV_QUALITY, IDC_MPG_RATE, IDC_DVD_RATE})
        connect(ItemAs<QSlider>(id), &QSlider::valueChanged, this, [this] { UpdateSliderLabels(); });
}

void COptBurnOutput::UpdateSliderLabels()
{
    ItemAs<QLabel>(IDC_WMV_QUALITY_VALUE)->setText(QString::number(ItemAs<QSlider>(IDC_WMV_QUALITY)->value()));
    ItemAs<QLabel>(IDC_MPG_RATE_VALUE)->setText(RateText(ItemAs<QSlider>(IDC_MPG_RATE)->value()));
    const int dvd = ItemAs<QSlider>(IDC_DVD_RATE)->value();
    ItemAs<QLabel>(IDC_DVD_RATE_VALUE)->setText(RateText(dvd));
    ItemAs<QLabel>(IDC_DVD_MINUTES)->setText(QString::asprintf("(approx %d mins for DVD SL)", DvdMinutes(dvd)));
}

// Moves the AVI, MPG and DVD groups up to the top edge of the WMV group, so that they share one
// place. In the layout units of BuildControls the AVI group starts at 195 and WMV at 95, a shift
// of 100.
void COptBurnOutput::StackGroups()
{
    const int top = m_groups[0].front()->y();
    for (int g = 1; g < 4; ++g) {
        // Measured once from the group box before anything moves, then applied to each widget of
        // the group, so the rows keep their distances. A second run would find a shift of 0.
        const int shift = m_groups[g].front()->y() - top;
        for (QWidget *w : m_groups[g])
            w->move(w->x(), w->y() - shift);
    }
}

bool COptBurnOutput::OnInitDialog()
{
    m_bCreated = true;
    int major = 0, minor = 0;
    m_resizingAvailable = GetClassicOsVersion(major, minor) && major >= 6;
    if (!m_resizingAvailable) {
        // The flags are cleared before the check boxes are set from them, so an earlier choice of
        // resizing does not come back on a system without it.
        m_aviResize = 0;
        m_mpgResize = 0;
    }
    ItemAs<QLabel>(IDC_COMMENT)
        ->setText(QStringLiteral(
            "Select from AVI, WMV or MPG output file type. Each output type has its own set of options. \"MPG for "
            "DVD\" "
            "is the same as MPG except that the encoding is suitable for use on video DVDs. AVI uses any of the "
            "compatible compressors on your PC which you can choose from, or Uncompressed video. Click help for more "
            "details."));

    // Only the label is chosen here; a missing encoder is reported when an MPG type is selected. A
    // present and a missing encoder get the same note, while any other failure shows its code in
    // hexadecimal.
    const HRESULT encoder = TestMpeg2Encoder();
    const QString suffix = SUCCEEDED(encoder) || IsEncoderMissing(encoder)
                               ? QStringLiteral(" (Windows 7 && Vista only)")
                               : QString::asprintf(" (error 0x%08x)", unsigned(encoder));
    for (int id : {IDC_MPG, IDC_DVD}) {
        auto *b = ItemAs<QRadioButton>(id);
        // The note is added to the text already on the button, so running this twice on the same
        // controls would add it twice.
        b->setText(b->text() + suffix);
    }

    auto *quality = ItemAs<QSlider>(IDC_WMV_QUALITY);
    quality->setRange(0, 28);
    quality->setValue(m_wmvQuality);
    auto *mpg = ItemAs<QSlider>(IDC_MPG_RATE);
    // The range must be set before the value. A new QSlider goes up to 99 and limits what it is
    // given, so a rate of 250 would otherwise end as 99. The units are tenths: 1.0 to 40.0 Mbps
    // here and 1.0 to 9.4 for DVD.
    mpg->setRange(10, 400);
    mpg->setValue(m_mpgRate);
    auto *dvd = ItemAs<QSlider>(IDC_DVD_RATE);
    dvd->setRange(10, 94);
    dvd->setValue(m_dvdRate);
    // Needed because setValue sends no signal when the value does not change, as with a WMV
    // quality of 0, and the labels start empty.
    UpdateSliderLabels();

    // Each arrow step goes to the next multiple of 4 in its direction.
    const auto stepper = [](int p, int direction) { return direction > 0 ? 4 * ((p + 4) / 4) : 4 * ((p - 1) / 4); };
    // One table for the six size boxes: widths go up to 1920, heights up to 1080, and all start at
    // 100. OnKillActive names the same limits in its messages, so the two have to be changed
    // together.
    const struct {
        int id, max, value;
    } sizes[] = {
        {IDC_WMV_WIDTH, 1920, m_wmvWidth},   {IDC_WMV_HEIGHT, 1080, m_wmvHeight}, {IDC_AVI_WIDTH, 1920, m_aviWidth},
        {IDC_AVI_HEIGHT, 1080, m_aviHeight}, {IDC_MPG_WIDTH, 1920, m_mpgWidth},   {IDC_MPG_HEIGHT, 1080, m_mpgHeight},
    };
    for (const auto &s : sizes) {
        auto *box = ItemAs<CUpDownEdit>(s.id);
        box->SetLimitText(4);
        box->SetRange(100, s.max);
        box->SetPos(s.value);
        // From 101 a step up gives 4 * (105 / 4) = 104 and a step down 4 * (100 / 4) = 100. From
        // 104, already a multiple, the steps lead to 108 and 100. Typed numbers do not pass
        // through here, so OnKillActive checks the multiple again.
        box->SetStepper(stepper);
    }

    SetChecked(IDC_WMV_DEINT, m_wmvDeinterlace);
    SetChecked(IDC_WMV_RESIZE, m_wmvResize);
    SetChecked(IDC_WMV_AUDIO, m_wmvAudio);
    SetChecked(IDC_WMV_PCM, m_wmvPcm);
    SetChecked(IDC_AVI_RESIZE, m_aviResize);
    SetChecked(IDC_AVI_AUDIO, m_aviAudio);
    SetChecked(IDC_AVI_PCM, m_aviPcm);
    SetChecked(IDC_TRANSPARENT, m_transparent);
    SetChecked(IDC_CROP, m_crop);
    SetChecked(IDC_MPG_RESIZE, m_mpgResize);
    SetChecked(IDC_MPG_AUDIO, m_mpgAudio);
    SetChecked(IDC_DVD_AUDIO, m_dvdAudio);

    // Without a stored compressor the page falls back to "Uncompressed". The pending name is set
    // as well, so that OnOK stores it even if the user never opens the selection dialog.
    if (m_compressorName.isEmpty()) {
        m_compressorName = QStringLiteral("Uncompressed");
        m_compressorChosen = m_compressorName;
    }
    ItemAs<QLineEdit>(IDC_COMPRESSOR)->setText(m_compressorName);

    // Comes before the selection, which hides three of the groups. The selection is last because
    // it enables the dependent boxes according to check marks that must already be set.
    StackGroups();
    SelectOutputType(m_outputType);
    return true;
}

// Disables a hidden group as well as hiding it. Showing one enables all its widgets, even those
// that should depend on a check box, so OnTypeClicked corrects these afterwards.
void COptBurnOutput::ShowGroup(int group, bool on)
{
    for (QWidget *w : m_groups[group]) {
        w->setVisible(on);
        w->setEnabled(on);
    }
}

// Selects a type from code. A number outside 0 to 3, for example from a bad stored setting,
// becomes AVI before it is used as an index into the tables.
void COptBurnOutput::SelectOutputType(int type)
{
    if (type < 0 || type > 3)
        type = AVI;
    CheckRadioButton({IDC_WMV, IDC_AVI, IDC_MPG, IDC_DVD}, kTypeButtons[type]);
    OnTypeClicked(type);
}

// Switches the page to a type, or goes back to the previous one when the encoder for an MPG type
// is missing. m_outputType changes only at the end, so during the check it still holds the type to
// return to.
void COptBurnOutput::OnTypeClicked(int type)
{
    if (type == MPG || type == MPG_DVD) {
        const HRESULT hr = TestMpeg2Encoder();
        if (IsEncoderMissing(hr)) {
            const QString caption = type == MPG ? QStringLiteral("MPG output type is not available on this computer")
                                                : QStringLiteral("MPG for DVD output type is not available on this "
                                                                 "computer");
            ShowHelpMessageBox(MB_OK | MB_ICONERROR | MB_HELP, this, kMpgHelpTopic,
                               GetMpeg2EncoderMissingText() +
                                   QStringLiteral("\n\nClick the help button below for more details."),
                               caption);
            // If the previous type is an MPG one too, as when the page opens with a stored MPG
            // setting, going back to it would fail in the same way. AVI needs no encoder check and
            // ends the chain.
            if (m_outputType == MPG || m_outputType == MPG_DVD)
                m_outputType = AVI;
            auto *button = ItemAs<QRadioButton>(kTypeButtons[m_outputType]);
            // The click is queued, so it runs only after the current handler has returned. It then
            // passes through OnTypeClicked again with the earlier type, which marks the button and
            // shows its group.
            QMetaObject::invokeMethod(button, &QRadioButton::click, Qt::QueuedConnection);
            return;
        }
    }
    for (int g = 0; g < 4; ++g)
        ShowGroup(g, g == kTypeGroup[type]);
    // ShowGroup has just enabled everything in the visible group, so boxes whose parent box is
    // clear are disabled again here.
    Enable(IDC_WMV_PCM, IsChecked(IDC_WMV_AUDIO));
    Enable(IDC_AVI_PCM, IsChecked(IDC_AVI_AUDIO));
    Enable(IDC_CROP, IsChecked(IDC_TRANSPARENT));
    m_outputType = type;
}

// Checks whether resizing can work at the moment the user ticks the box, and clears it with an
// explanation if not. Unticking needs no check, and so clearing the box here cannot start the
// check again.
void COptBurnOutput::OnResizeClicked(bool avi)
{
    const int box = avi ? IDC_AVI_RESIZE : IDC_MPG_RESIZE;
    if (!IsChecked(box))
        return;
    const QString kind = avi ? QStringLiteral("AVI") : QStringLiteral("MPG");
    if (!m_resizingAvailable) {
        SetChecked(box, false);
        // QString::arg replaces every %1 in the text, so one argument fills both places.
        CMessageBoxService::Show(
            this,
            QStringLiteral("Resizing of the %1 output file type uses components that are only available on Windows "
                           "Vista, Windows 7, and later versions of Windows. Your computer appears to be running an "
                           "earlier version of Windows, so resizing is not currently available for the %1 output "
                           "file type.")
                .arg(kind),
            QStringLiteral("Resizing %1 not available on this version of Windows").arg(kind), MB_OK | MB_ICONERROR);
        return;
    }
    // The system version is sufficient, but the component itself may still be absent, so one is
    // created as a test and released on return. Only an unregistered class clears the box; other
    // results leave it ticked.
    ComPtr<IBaseFilter> resizer;
    if (CoCreateInstance(CLSID_CResizerDMO, resizer) == REGDB_E_CLASSNOTREG) {
        SetChecked(box, false);
        CMessageBoxService::Show(
            this,
            QStringLiteral("Resizing of the %1 output file type uses components that are only available on most "
                           "editions of Windows Vista, Windows 7, and later. These components do not seem to be "
                           "available on your computer, so either your edition of Windows is one of those which does "
                           "not come supplied with the components, or for some unknown reason the components have "
                           "lost their registration on your computer.\r\n\r\nResizing of the %1 output file type is "
                           "therefore not currently available on your computer.")
                .arg(kind),
            QStringLiteral("Resizing %1 not available on this computer").arg(kind), MB_OK | MB_ICONERROR);
    }
}

// The dialog starts from the pending name, so opening it again shows the last choice even before
// OK. Cancelling keeps that name, and accepting changes the box but not yet m_compressorName.
void COptBurnOutput::OnSelectCompressor()
{
    COutputCompressorSelect dialog(this);
    dialog.m_chosenName = m_compressorChosen;
    if (dialog.DoModal() != IDOK)
        return;
    m_compressorChosen = dialog.m_chosenName;
    ItemAs<QLineEdit>(IDC_COMPRESSOR)->setText(m_compressorChosen);
}

// Checks all six sizes, whichever type is selected and whether or not its resize box is ticked.
// The first bad one stops the check and keeps the page active.
bool COptBurnOutput::OnKillActive()
{
    if (!m_bCreated)
        return true;
    const struct {
        int id;
        int type;
        const char *range;
        const char *multiple;
    } sizes[] = {
        {IDC_WMV_WIDTH, WMV, "WMV Resize width must be in the range 100 to 1920",
         "WMV Resize width be an exact multiple of 4"},
        {IDC_WMV_HEIGHT, WMV, "WMV Resize height must be in the range 100 to 1080",
         "WMV Resize height be an exact multiple of 4"},
        {IDC_AVI_WIDTH, AVI, "AVI Resize width must be in the range 100 to 1920",
         "AVI Resize width be an exact multiple of 4"},
        {IDC_AVI_HEIGHT, AVI, "AVI Resize height must be in the range 100 to 1080",
         "AVI Resize height be an exact multiple of 4"},
        {IDC_MPG_WIDTH, MPG, "MPG Resize width must be in the range 100 to 1920",
         "MPG Resize width be an exact multiple of 4"},
        {IDC_MPG_HEIGHT, MPG, "MPG Resize height must be in the range 100 to 1080",
         "MPG Resize height be an exact multiple of 4"},
    };
    for (const auto &s : sizes) {
        auto *box = ItemAs<CUpDownEdit>(s.id);
        bool error = false;
        const int v = box->GetPos(&error);
        // The range error takes precedence over the multiple, since the number is of no use then.
        // A width of 722 leaves 2 when divided by 4 and gets the second message.
        const char *message = error ? s.range : v % 4 != 0 ? s.multiple : nullptr;
        if (!message)
            continue;
        CMessageBoxService::Show(this, QString::fromLatin1(message), AppTitle(), MB_OK | MB_ICONWARNING);
        // The box may be in a hidden and disabled group, which cannot take the focus, so its type
        // is selected first. This also changes the output type that the page shows as chosen.
        SelectOutputType(s.type);
        box->FocusAndSelectAll();
        return false;
    }
    return true;
}

// Copies the controls into the members; a page that was never opened keeps what it was given. The
// sizes are read without an error flag because OnKillActive is the place that refuses bad ones.
void COptBurnOutput::OnOK()
{
    if (!m_bCreated)
        return;
    // The marked radio button decides. If none is marked, m_outputType keeps its value.
    if (IsChecked(IDC_WMV))
        m_outputType = WMV;
    else if (IsChecked(IDC_AVI))
        m_outputType = AVI;
    else if (IsChecked(IDC_MPG))
        m_outputType = MPG;
    else if (IsChecked(IDC_DVD))
        m_outputType = MPG_DVD;
    m_wmvQuality = ItemAs<QSlider>(IDC_WMV_QUALITY)->value();
    m_mpgRate = ItemAs<QSlider>(IDC_MPG_RATE)->value();
    m_dvdRate = ItemAs<QSlider>(IDC_DVD_RATE)->value();
    m_wmvWidth = ItemAs<CUpDownEdit>(IDC_WMV_WIDTH)->GetPos();
    m_wmvHeight = ItemAs<CUpDownEdit>(IDC_WMV_HEIGHT)->GetPos();
    m_aviWidth = ItemAs<CUpDownEdit>(IDC_AVI_WIDTH)->GetPos();
    m_aviHeight = ItemAs<CUpDownEdit>(IDC_AVI_HEIGHT)->GetPos();
    m_mpgWidth = ItemAs<CUpDownEdit>(IDC_MPG_WIDTH)->GetPos();
    m_mpgHeight = ItemAs<CUpDownEdit>(IDC_MPG_HEIGHT)->GetPos();
    m_wmvDeinterlace = IsChecked(IDC_WMV_DEINT);
    m_wmvResize = IsChecked(IDC_WMV_RESIZE);
    m_wmvAudio = IsChecked(IDC_WMV_AUDIO);
    m_wmvPcm = IsChecked(IDC_WMV_PCM);
    m_aviResize = IsChecked(IDC_AVI_RESIZE);
    m_aviAudio = IsChecked(IDC_AVI_AUDIO);
    m_aviPcm = IsChecked(IDC_AVI_PCM);
    m_transparent = IsChecked(IDC_TRANSPARENT);
    m_crop = IsChecked(IDC_CROP);
    m_mpgResize = IsChecked(IDC_MPG_RESIZE);
    m_mpgAudio = IsChecked(IDC_MPG_AUDIO);
    m_dvdAudio = IsChecked(IDC_DVD_AUDIO);
    // Only here does the compressor picked in the dialog become the stored one.
    m_compressorName = m_compressorChosen;
}
