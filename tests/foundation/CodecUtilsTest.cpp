// Codec and filter utilities: own decoders by class id, the QuickSync probe, compressors by name, the classes
// root, combo selection by item data, and settings dialogs that survive a faulty filter.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Defined only in AddressSanitizer builds whose compiler has the leak checker's header. The page
// fault test uses it to switch leak checks off for the cases where a page's own button faults.
#define VOKT_HAVE_LSAN 1
#endif

#include "QStringPrinter.h"
#include "foundation/CodecUtils.h"
#include "foundation/ErrorTexts.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/HardwareProbe.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/NullRenderer.h"

namespace {

// This id and the next must stay equal to the two that CreateOwnCodecFilter takes as the program's
// own; other ids get E_FAIL from it.
const CLSID kOwnMpeg2 = MakeGuid(0xDD0B47B2, 0xBE12, 0x11E1, 0x94, 0x04, 0x57, 0xDE, 0x61, 0x88, 0x70, 0x9B);
const CLSID kOwnAvc = MakeGuid(0xC1659742, 0xBE12, 0x11E1, 0x9B, 0x94, 0x1D, 0xDE, 0x61, 0x88, 0x70, 0x9B);
// A decoder that is not one of the program's own, used as an id that must be refused.
const CLSID kDtvDvdDecoder = MakeGuid(0x212690FB, 0x83E5, 0x4526, 0x8F, 0xD7, 0x74, 0x47, 0x8B, 0x79, 0x39, 0xCD);
// Class ids of the filters these tests put into the catalogue themselves.
const CLSID kTestCompressorA = MakeGuid(0x5E1C0A01, 0x7A11, 0x4C0D, 0x9E, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
const CLSID kTestCompressorB = MakeGuid(0x5E1C0A01, 0x7A11, 0x4C0D, 0x9E, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);
const CLSID kTestCompressorC = MakeGuid(0x5E1C0A01, 0x7A11, 0x4C0D, 0x9E, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
const CLSID kTestDecoder = MakeGuid(0x5E1C0A01, 0x7A11, 0x4C0D, 0x9E, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04);

// A filter of another maker as far as these functions see one: the graph layer's null renderer under a class
// id of its own, with a setting for the test pages to edit.
class CTestFilter : public CNullRenderer {
public:
    // Overwrites the class id inherited from the null renderer, so GetClassID reports the id given
    // here and ClassOf can tell test filters apart.
    explicit CTestFilter(const CLSID& clsid) { m_clsid = clsid; }
    HRESULT QueryFilterInfo(FILTER_INFO* info) override
    {
        // A failure set by a test is returned before the info is filled in.
        if (FAILED(m_infoResult)) return m_infoResult;
        return CNullRenderer::QueryFilterInfo(info);
    }

    HRESULT m_infoResult = S_OK;
    // Pages show this text when activated and write it back in Apply, so a test can read here
    // whether a change got through.
    QString m_setting = QStringLiteral("initial");
};

// An empty pointer gives the all-zero id, so a comparison with a real class id fails instead of
// crashing.
CLSID ClassOf(const ComPtr<IBaseFilter>& filter)
{
    CLSID id{};
    if (filter) filter->GetClassID(&id);
    return id;
}

// Builds a catalogue entry. Without a factory of its own the entry creates a new CTestFilter under
// the given class id on each call.
FilterCatalogueEntry TestEntry(const CLSID& clsid, const QString& name, FilterCategory category,
                               FilterFactory factory = {})
{
    FilterCatalogueEntry e;
    e.clsid = clsid;
    e.friendlyName = name;
    e.category = category;
    // In DirectShow this merit keeps a filter out of automatic graph building, so a test entry is
    // reached only by its id, name or category.
    e.merit = MERIT_DO_NOT_USE;
    // The lambda copies the class id because the factory outlives the reference passed in.
    e.factory = factory ? std::move(factory) : [clsid](ComPtr<IBaseFilter>* out) {
        *out = MakeCom<CTestFilter>(clsid);
        return S_OK;
    };
    return e;
}

// Puts an entry into the catalogue, or takes one out, for one test; what was there before comes back after.
class ScopedCatalogueEntry {
public:
    // The old entry is looked up in the initialiser list, before Register replaces it and before
    // the new entry is moved from.
    explicit ScopedCatalogueEntry(FilterCatalogueEntry entry)
        : m_clsid(entry.clsid), m_previous(CFilterCatalogue::Instance().Find(entry.clsid))
    {
        EXPECT_EQ(CFilterCatalogue::Instance().Register(std::move(entry)), S_OK);
    }
    // Removes the class id.
    explicit ScopedCatalogueEntry(const CLSID& clsid)
        : m_clsid(clsid), m_previous(CFilterCatalogue::Instance().Find(clsid))
    {
        // The result is not checked, since the id may not be in the catalogue to begin with, as
        // with kTestCompressorA in the classes root test.
        CFilterCatalogue::Instance().Unregister(clsid);
    }
    // Puts back the saved entry, or removes the id if there was none. Two guards on the same id
    // must end in reverse order of creation, which local variables do by themselves.
    ~ScopedCatalogueEntry()
    {
        if (m_previous)
            CFilterCatalogue::Instance().Register(*m_previous);
        else
            CFilterCatalogue::Instance().Unregister(m_clsid);
    }
    // A copy would restore the entry a second time, possibly over a later registration.
    ScopedCatalogueEntry(const ScopedCatalogueEntry&) = delete;
    ScopedCatalogueEntry& operator=(const ScopedCatalogueEntry&) = delete;

private:
    CLSID m_clsid;
    std::optional<FilterCatalogueEntry> m_previous;
};

// ---- Own decoders ---------------------------------------------------------------------------------

TEST(CodecUtilsOwnCodecFilter, OtherClassIdsFailWithoutTouchingThePointer)
{
    // Even a class the catalogue can create is not one of the program's own decoders.
    ScopedCatalogueEntry decoder(TestEntry(kTestDecoder, "Test Decoder", FilterCategory::VideoDecoder));
    // The null id, a decoder that is not the program's own and a class that the catalogue could
    // create must all be refused alike.
    for (const CLSID& id : {GUID_NULL, kDtvDvdDecoder, kTestDecoder}) {
        SCOPED_TRACE(id.ToStdString());
        // The pointer starts with a filter in it, so both clearing and replacing it on failure
        // would show.
        ComPtr<IBaseFilter> held = MakeCom<CTestFilter>(kTestCompressorA);
        IBaseFilter* before = held.Get();
        EXPECT_EQ(CreateOwnCodecFilter(id, held), E_FAIL);
        EXPECT_EQ(held.Get(), before);
    }
}

TEST(CodecUtilsOwnCodecFilter, DecoderMissingFromTheProgramIsModuleNotFound)
{
    // Pins the packed form of the Win32 error: code 126 is 0x7E, placed under the failure bit and
    // facility 7.
    ASSERT_EQ(uint32_t(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)), 0x8007007Eu);
    for (const CLSID& id : {kOwnMpeg2, kOwnAvc}) {
        SCOPED_TRACE(id.ToStdString());
        // Takes the decoder out of the catalogue for this pass of the loop only; the destructor
        // puts back an entry that was there.
        ScopedCatalogueEntry missing(id);
        ComPtr<IBaseFilter> held = MakeCom<CTestFilter>(kTestCompressorA);
        IBaseFilter* before = held.Get();
        EXPECT_EQ(CreateOwnCodecFilter(id, held), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(held.Get(), before);
        // An empty pointer must stay empty as well, not just a filled one stay the same.
        ComPtr<IBaseFilter> empty;
        EXPECT_EQ(CreateOwnCodecFilter(id, empty), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
        EXPECT_FALSE(empty);
    }
}

TEST(CodecUtilsOwnCodecFilter, NewDecoderReplacesAndReleasesWhatThePointerHeld)
{
    for (const CLSID& id : {kOwnMpeg2, kOwnAvc}) {
        SCOPED_TRACE(id.ToStdString());
        ScopedCatalogueEntry own(TestEntry(id, "Own decoder", FilterCategory::VideoDecoder));
        auto previous = MakeCom<CTestFilter>(kTestCompressorA);
        ComPtr<IBaseFilter> held = previous;
        // Two references: the test's own and the one in held. After the call only the test's own
        // may be left, which proves that the old filter was released.
        ASSERT_EQ(previous->RefCount(), 2u);
        EXPECT_EQ(CreateOwnCodecFilter(id, held), S_OK);
        ASSERT_TRUE(held);
        EXPECT_NE(held.Get(), static_cast<IBaseFilter*>(previous.Get()));
        // The filter held before had the id of kTestCompressorA, so this id can only come from the
        // new decoder.
        EXPECT_EQ(ClassOf(held), id);
        EXPECT_EQ(previous->RefCount(), 1u);
    }
}

TEST(CodecUtilsOwnCodecFilter, CreationFailuresPassThroughAndLeaveThePointer)
{
    struct Case {
        const char* what;
        HRESULT answer;
        bool fillsFilter;
        HRESULT expected;
    };
    const Case cases[] = {
        // The options pages create the decoder once more after this one.
        {"class not registered", REGDB_E_CLASSNOTREG, false, REGDB_E_CLASSNOTREG},
        {"out of memory", E_OUTOFMEMORY, false, E_OUTOFMEMORY},
        // Success without an object must not reach callers as a filter.
        {"success without a filter", S_OK, false, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The factory answers without writing its out pointer, so the row for S_OK is a success
        // that delivers no object.
        ScopedCatalogueEntry own(TestEntry(kOwnAvc, "Own decoder", FilterCategory::VideoDecoder,
                                           [c](ComPtr<IBaseFilter>*) { return c.answer; }));
        ComPtr<IBaseFilter> held = MakeCom<CTestFilter>(kTestCompressorA);
        IBaseFilter* before = held.Get();
        // Failure codes come back unchanged; only the empty success is turned into one,
        // E_NOINTERFACE.
        EXPECT_EQ(CreateOwnCodecFilter(kOwnAvc, held), c.expected);
        EXPECT_EQ(held.Get(), before);
    }
}

TEST(CodecUtilsOwnCodecFilter, BuiltInDecodersComeFromTheCodecLayer)
{
    // Counts the decoders that the catalogue has. One missing decoder is passed over, and the test
    // is skipped only when both are.
    int found = 0;
    for (const CLSID& id : {kOwnMpeg2, kOwnAvc}) {
        if (!CFilterCatalogue::Instance().Find(id)) continue;
        ++found;
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CreateOwnCodecFilter(id, filter), S_OK) << id.ToStdString();
        EXPECT_EQ(ClassOf(filter), id);
        // The decoder tells the options pages the acceleration the probe finds.
        const auto info = filter.As<IQuickSyncInfo>();
        ASSERT_TRUE(info);
        // Both start with the same filler, so a value that was never written would not look like a
        // real answer by chance.
        DWORD reported = 0xDEADBEEF, probed = 0xDEADBEEF;
        const HRESULT probe = QueryQuickSyncImpl(&probed);
        // Only success or failure is compared, not the exact code, and the reported value counts
        // only when the probe succeeded.
        EXPECT_EQ(SUCCEEDED(info->GetImplementation(&reported)), SUCCEEDED(probe));
        if (SUCCEEDED(probe)) {
            EXPECT_EQ(reported, probed);
        }
    }
    if (found == 0) GTEST_SKIP() << "the codec layer's own decoders are not in the catalogue of this build";
}

// ---- QuickSync probe ------------------------------------------------------------------------------

TEST(CodecUtilsQuickSync, ReportsWhatLibmfxFindsAndWritesNothingOnFailure)
{
    // A missing out pointer is refused with E_POINTER, whether or not the machine has the
    // hardware.
    EXPECT_EQ(QueryQuickSyncImpl(nullptr), E_POINTER);
    DWORD impl = 0xDEADBEEF;
    const HRESULT hr = QueryQuickSyncImpl(&impl);
    uint32_t reference = 0;
    // Asks the codec layer directly for the expected answer, so the test holds on machines with
    // and without QuickSync.
    const HRESULT referenceHr = vokt::codecs::QueryMfxImplementation(&reference);
    ASSERT_EQ(hr, referenceHr);
    if (hr == S_OK) {
        EXPECT_EQ(impl, reference);
        std::printf("QuickSync implementation 0x%x:%s\n", unsigned(impl), vokt::codecs::AccelerationSuffix(impl));
    } else {
        // E_FAIL is the one failure code expected here, and the filler must still be in place
        // after it.
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(impl, 0xDEADBEEFu);
        std::printf("QuickSync not available on this machine\n");
    }
}

// ---- Compressors by name --------------------------------------------------------------------------

TEST(CodecUtilsCompressorByName, FindsTheExactNameOnly)
{
    // Counts factory runs. The factories hold a reference to it, so it is declared before the
    // catalogue guards and outlives them.
    int created = 0;
    // Makes a factory for one class id; the id is copied into it, while the counter is shared by
    // all factories made here.
    auto counting = [&created](const CLSID& id) {
        return [&created, id](ComPtr<IBaseFilter>* out) {
            ++created;
            *out = MakeCom<CTestFilter>(id);
            return S_OK;
        };
    };
    ScopedCatalogueEntry a(
        TestEntry(kTestCompressorA, "Test Codec A", FilterCategory::VideoCompressor, counting(kTestCompressorA)));
    ScopedCatalogueEntry b(
        TestEntry(kTestCompressorB, "Test Codec B", FilterCategory::VideoCompressor, counting(kTestCompressorB)));
    // The same name as a decoder: not in the compressor category.
    ScopedCatalogueEntry decoder(TestEntry(kTestDecoder, "Test Decoder", FilterCategory::VideoDecoder));

    struct Case {
        QString name;
        std::optional<CLSID> found;
    };
    // The comparison is exact: different case, a trailing blank, a mere beginning of a name and
    // the empty text all find nothing.
    const Case cases[] = {
        {"Test Codec A", kTestCompressorA}, {"Test Codec B", kTestCompressorB}, {"test codec a", std::nullopt},
        {"Test Codec A ", std::nullopt},    {"Test Codec", std::nullopt},       {"", std::nullopt},
        {"Test Decoder", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ComPtr<IBaseFilter> filter;
        // The result and the out pointer must agree: a filter is delivered exactly when the name
        // was found.
        EXPECT_EQ(FindVideoCompressorByName(c.name, &filter), c.found.has_value());
        EXPECT_EQ(bool(filter), c.found.has_value());
        if (c.found) {
            EXPECT_EQ(ClassOf(filter), *c.found);
        }
    }
    // Only the two matching rows ran a factory, so a search that fails creates no filter on its
    // way.
    EXPECT_EQ(created, 2);
    // Without an out pointer nothing is created.
    EXPECT_TRUE(FindVideoCompressorByName("Test Codec B"));
    // The case of the name matters without an out pointer too.
    EXPECT_FALSE(FindVideoCompressorByName("TEST CODEC B"));
    EXPECT_EQ(created, 2);
}

TEST(CodecUtilsCompressorByName, CompressorThatCannotBeCreatedIsNotFound)
{
    ScopedCatalogueEntry broken(TestEntry(kTestCompressorC, "Test Codec Broken", FilterCategory::VideoCompressor,
                                          [](ComPtr<IBaseFilter>*) { return E_OUTOFMEMORY; }));
    // Only the name is looked up here, so the factory's failure goes unnoticed. With an out
    // pointer, as below, the compressor has to be created and the answer turns to false.
    EXPECT_TRUE(FindVideoCompressorByName("Test Codec Broken"));
    ComPtr<IBaseFilter> filter;
    EXPECT_FALSE(FindVideoCompressorByName("Test Codec Broken", &filter));
    EXPECT_FALSE(filter);
}

TEST(CodecUtilsCompressorByName, EveryCatalogueCompressorIsFoundByItsName)
{
    // Works on whatever compressors this build registers, so the test needs no fixed list of
    // names.
    const auto compressors = CFilterCatalogue::Instance().Enumerate(FilterCategory::VideoCompressor);
    if (compressors.empty()) GTEST_SKIP() << "no compressors in the catalogue of this build";
    for (const FilterCatalogueEntry& e : compressors) {
        SCOPED_TRACE(e.friendlyName.toStdString());
        ComPtr<IBaseFilter> filter;
        ASSERT_TRUE(FindVideoCompressorByName(e.friendlyName, &filter));
        // The first entry of that name in the category's order.
        for (const FilterCatalogueEntry& first : compressors) {
            // Two entries may share a name. The search must then deliver the first of them, so the
            // id is compared with that entry's and not with the id of the entry in hand.
            if (first.friendlyName != e.friendlyName) continue;
            EXPECT_EQ(ClassOf(filter), first.clsid);
            break;
        }
    }
}

// ---- Classes root ---------------------------------------------------------------------------------

TEST(CodecUtilsClassesRoot, ClassIdsOfTheCatalogueHaveTheirNameAsDefault)
{
    ScopedCatalogueEntry decoder(TestEntry(kTestDecoder, "Test Decoder", FilterCategory::VideoDecoder));
    // An entry without a name stands for a key whose default value is empty.
    ScopedCatalogueEntry unnamed(TestEntry(kTestCompressorC, "", FilterCategory::VideoCompressor));
    // Makes sure that this id is absent, so its row tests a well-formed class id that has no
    // entry.
    ScopedCatalogueEntry gone(kTestCompressorA);
    const QString id = kTestDecoder.ToString();
    const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

    struct Case {
        QString subkey;
        HRESULT result;
        QString text;
    };
    // The id text is 38 characters with its braces, so mid(1, 36) cuts them off, and a class id
    // without braces must not be found. A key below a known class id is not found either.
    const Case cases[] = {
        {"CLSID\\" + id, S_OK, "Test Decoder"},
        // Key names do not depend on case.
        {"clsid\\" + id.toLower(), S_OK, "Test Decoder"},
        // A value that exists but is empty: success with an empty text, which callers do not take as proof.
        {"CLSID\\" + kTestCompressorC.ToString(), S_OK, ""},
        {"CLSID\\" + kTestCompressorA.ToString(), notFound, "untouched"},
        {"CLSID\\" + id.mid(1, 36), notFound, "untouched"},
        {"CLSID\\" + id + "\\InprocServer32", notFound, "untouched"},
        {"CLSID\\{not-a-class-id}", notFound, "untouched"},
        {"CLSID", notFound, "untouched"},
        {".avi", notFound, "untouched"},
        {"", notFound, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subkey.toStdString());
        // Failing rows expect this very text back, which shows that the output is written only on
        // success.
        QString text = "untouched";
        EXPECT_EQ(ReadClassesRootDefault(c.subkey, text), c.result);
        EXPECT_EQ(text, c.text);
    }
}

// ---- Combo selection ------------------------------------------------------------------------------

TEST(CodecUtilsCombo, SelectsTheFirstItemWithTheData)
{
    QComboBox combo;
    // An empty combo and a null one both answer -1, the same as no match.
    EXPECT_EQ(SelectComboItemByData(&combo, 0), -1);
    EXPECT_EQ(SelectComboItemByData(nullptr, 0), -1);

    combo.addItem("no data");
    combo.addItem("text data", QStringLiteral("7"));
    combo.addItem("seven", 7);
    // Stored as unsigned while the item before is signed, so equal values match whatever their
    // type, and the lower index wins.
    combo.addItem("seven again", 7u);
    combo.addItem("all bits as int", -1);
    combo.addItem("zero", 0);
    // The selection starts away from the first row's answer, so that row has to move it.
    combo.setCurrentIndex(5);

    struct Case {
        DWORD data;
        int index;
        int selectedAfter;
    };
    // The rows share one combo and depend on their order: the row for 0 moves the selection to 5,
    // which is why the row for 8, without a match, still finds it there.
    const Case cases[] = {
        {7, 2, 2},           // first of two equal items; text that reads as a number is not data
        {0xFFFFFFFFu, 4, 4}, // a 32-bit value, however it was stored
        {0, 5, 5},           // an item without data does not count as 0
        {8, -1, 5},          // no match leaves the selection as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(SelectComboItemByData(&combo, c.data), c.index);
        EXPECT_EQ(combo.currentIndex(), c.selectedAfter);
    }
}

// ---- Settings dialogs -----------------------------------------------------------------------------

// How a test page misbehaves, and where.
enum class Fault { None, Throw, ThrowLong, ThrowResult, Abort };
// Activate and Apply fault inside a call the frame makes to the page; Widget faults in the page's
// button, which Qt calls.
enum class Stage { Activate, Apply, Widget };

// Returns normally for None, so callers need no check of their own before calling it.
void Raise(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return;
    case Fault::Throw:
        throw std::runtime_error("page fault");
    case Fault::ThrowLong:
        // Where long has 64 bits this is a positive number, so the catcher must take its low 32
        // bits as the result code: 0x8007000E is E_OUTOFMEMORY.
        throw long(0x8007000EL);
    case Fault::ThrowResult:
        // 0x80070005 is E_ACCESSDENIED, which the fault test expects back.
        throw HRESULT(MakeHResult(0x80070005));
    case Fault::Abort:
        // Raises a signal instead of an exception, so a try block alone cannot stop it.
        std::abort();
    }
}

// A settings page with one line edit for the filter's setting; it may fault at a chosen stage.
class CTestPage : public CRefCounted, public IPropertyPage {
public:
    CTestPage(QString title, Fault fault = Fault::None, Stage stage = Stage::Activate)
        : m_title(std::move(title)), m_fault(fault), m_stage(stage)
    {
    }

    HRESULT GetPageInfo(QString* title) override
    {
        *title = m_title;
        return S_OK;
    }
    // Looks at the first object only and takes nothing but a CTestFilter. The pointer is kept
    // without a reference of its own.
    HRESULT SetObjects(const std::vector<ComPtr<IUnknown>>& objects) override
    {
        m_filter = objects.empty() ? nullptr : dynamic_cast<CTestFilter*>(objects.front().Get());
        return m_filter ? S_OK : E_NOINTERFACE;
    }
    // Needs a successful SetObjects first, since it reads the setting through m_filter.
    HRESULT Activate(QWidget* parent, QWidget** content) override
    {
        ++activated;
        // Faults after the call was counted but before any widget exists.
        if (m_stage == Stage::Activate) Raise(m_fault);
        auto* box = new QWidget(parent);
        auto* layout = new QVBoxLayout(box);
        // Remembers the text as shown; IsPageDirty measures changes against it.
        m_shown = m_filter->m_setting;
        m_edit = new QLineEdit(m_shown, box);
        // The frame driver's steps find the edit and the button by these object names.
        m_edit->setObjectName(QStringLiteral("setting"));
        layout->addWidget(m_edit);
        auto* button = new QPushButton(QStringLiteral("Test"), box);
        button->setObjectName(QStringLiteral("test"));
        // Runs inside Qt's event dispatch, so a fault here leaves through the event loop and not
        // through a method of the page.
        QObject::connect(button, &QPushButton::clicked, [this] {
            if (m_stage == Stage::Widget) Raise(m_fault);
        });
        layout->addWidget(button);
        *content = box;
        // A failing result is returned with the widget already built and handed over, so the frame
        // has to cope with both at once.
        return activateResult;
    }
    // The edit belongs to the frame, so the pointer is dropped here; afterwards IsPageDirty
    // answers S_FALSE instead of reading through it.
    HRESULT Deactivate() override
    {
        ++deactivated;
        m_edit = nullptr;
        return S_OK;
    }
    // Compares texts instead of keeping a flag, so typing a change and then undoing it by hand
    // leaves the page clean.
    HRESULT IsPageDirty() override { return m_edit && m_edit->text() != m_shown ? S_OK : S_FALSE; }
    HRESULT Apply() override
    {
        // Counted before the fault and the refusal, so a failed attempt shows up in the count as
        // well.
        ++applied;
        if (m_stage == Stage::Apply) Raise(m_fault);
        if (FAILED(applyResult)) return applyResult;
        // The filter's setting and the remembered text change together, which makes the page clean
        // again. A refusal returns earlier and leaves both alone.
        m_filter->m_setting = m_shown = m_edit->text();
        return S_OK;
    }

    int activated = 0;
    int deactivated = 0;
    int applied = 0;
    HRESULT activateResult = S_OK;
    HRESULT applyResult = S_OK;

private:
    QString m_title;
    Fault m_fault;
    Stage m_stage;
    CTestFilter* m_filter = nullptr; // the object being edited; the frame holds it
    QLineEdit* m_edit = nullptr;     // owned by the frame while active
    QString m_shown;                 // the setting as the page last showed or applied it
};

// A filter with settings pages. Tests fill m_pages themselves and keep their own pointers to the
// pages to read the counters afterwards.
class CPagesFilter : public CTestFilter, public ISpecifyPropertyPages {
public:
    CPagesFilter() : CTestFilter(kTestCompressorA) {}
    HRESULT GetPages(std::vector<ComPtr<IPropertyPage>>* pages) override
    {
        if (FAILED(pagesResult)) return pagesResult;
        for (const auto& p : m_pages)
            pages->push_back(p);
        return S_OK;
    }
    // The same page objects are handed out on every call, so their counters add up over several
    // frames.
    std::vector<ComPtr<CTestPage>> m_pages;
    HRESULT pagesResult = S_OK;
};

// A compressor that shows its own dialog instead of pages. It is first asked whether it has one,
// then told to show it, and each of the two calls can answer or fault separately.
class CDialogFilter : public CTestFilter, public IAMVfwCompressDialogs {
public:
    CDialogFilter() : CTestFilter(kTestCompressorB) {}
    HRESULT ShowDialog(int dialog, QWidget* parent) override
    {
        if (dialog == VfwCompressDialog_QueryConfig) {
            ++queries;
            if (queryFault != Fault::None) Raise(queryFault);
            return queryAnswer;
        }
        if (dialog == VfwCompressDialog_Config) {
            ++shown;
            // Noted before the fault is raised, so the parent can be checked for dialogs that fail
            // as well.
            shownParent = parent;
            Raise(configFault);
            return configAnswer;
        }
        return E_NOTIMPL;
    }
    // S_OK says there is a dialog. S_FALSE is also a success code but means there is none, so
    // callers must not test with SUCCEEDED.
    HRESULT queryAnswer = S_OK;
    HRESULT configAnswer = S_OK;
    Fault queryFault = Fault::None;
    Fault configFault = Fault::None;
    int queries = 0;
    int shown = 0;
    QWidget* shownParent = nullptr;
};

// Acts on the property frame from inside its event loop, one step per timer tick while it is open. A frame
// still open well after the last step is closed, so that a failing test cannot hang.
class FrameDriver : public QObject {
public:
    using Step = std::function<void(QDialog*)>;
    // Must be created before the frame is opened: ShowFilterProperties blocks until the frame
    // closes, and the timer then ticks in the frame's own event loop.
    explicit FrameDriver(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
        m_timer.start();
    }
    // The frame as it was seen.
    QString title;
    QStringList tabs;
    size_t stepsDone = 0;
    bool forcedClose = false;

private:
    void Tick()
    {
        auto* frame = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Ticks without an open property frame run no step. After 1000 of them, about five seconds
        // at 5 ms each, the next one stops the timer.
        if (!frame || frame->objectName() != "PropertyFrame") {
            if (++m_idle > 1000) m_timer.stop();
            return;
        }
        // Title and tabs are read before the first step runs, while the frame is still as it was
        // opened.
        if (stepsDone == 0) {
            title = frame->windowTitle();
            if (auto* t = frame->findChild<QTabWidget*>())
                for (int i = 0; i < t->count(); ++i)
                    tabs << t->tabText(i);
        }
        if (stepsDone < m_steps.size()) {
            // The index moves on before the step runs, so a step that throws or lets further ticks
            // in is not run twice.
            m_steps[stepsDone++](frame);
        } else if (++m_after > 200) {
            // Reached after more than 200 further ticks, about one second. Tests check the flag to
            // tell this close from one by their own steps.
            forcedClose = true;
            frame->reject();
        }
    }
    std::vector<Step> m_steps;
    QTimer m_timer;
    int m_idle = 0;
    int m_after = 0;
};

void Press(QDialog* frame, QDialogButtonBox::StandardButton which)
{
    auto* box = frame->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(box);
    // The click runs its handlers before it returns, so a fault in a page's Apply passes through
    // this call.
    box->button(which)->click();
}

// Types into the page of the current tab.
void Type(QDialog* frame, const QString& text)
{
    auto* tabs = frame->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    // Each test page has an edit of this name, so the search is limited to the current tab.
    auto* edit = tabs->currentWidget()->findChild<QLineEdit*>("setting");
    ASSERT_TRUE(edit);
    edit->setText(text);
}

TEST(CodecUtilsProperties, FiltersWithoutDialogs)
{
    // A null filter is an error when showing, but simply means no properties when asking.
    EXPECT_EQ(ShowFilterProperties(nullptr, nullptr), E_POINTER);
    EXPECT_FALSE(HasFilterProperties(nullptr, nullptr));
    auto plain = MakeCom<CTestFilter>(kTestDecoder);
    EXPECT_EQ(ShowFilterProperties(nullptr, plain.Get()), E_NOINTERFACE);
    EXPECT_FALSE(HasFilterProperties(plain.Get(), nullptr));
    // Neither call may keep a reference to the filter after it returns.
    EXPECT_EQ(plain->RefCount(), 1u);
}

TEST(CodecUtilsProperties, PagesShowAsTabsOfAFrameAndOkAppliesTheirChanges)
{
    QWidget owner;
    auto filter = MakeCom<CPagesFilter>();
    auto general = MakeCom<CTestPage>("General");
    auto about = MakeCom<CTestPage>("About");
    filter->m_pages = {general, about};
    EXPECT_TRUE(HasFilterProperties(filter.Get(), &owner));
    // The frame's caption is the filter's name in its graph.
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CreateFilterGraph(&graph), S_OK);
    ASSERT_EQ(graph->AddFilter(filter.Get(), "Compressor"), S_OK);
    // The graph interface gives no count, so the test reaches the object's own counter through a
    // cast.
    auto* graphCount = dynamic_cast<CRefCounted*>(graph.Get());
    ASSERT_TRUE(graphCount);
    // Both counts are taken after the filter joined the graph, as the graph then holds it. In
    // DirectShow the filter info carries a reference to the graph that the caller has to release;
    // a forgotten one would show in the comparison after the frame closes.
    const ULONG graphRefs = graphCount->RefCount();
    const ULONG filterRefs = filter->RefCount();

    // The first tab is current when the frame opens, so the text goes into the General page and
    // About stays unchanged.
    FrameDriver driver({[](QDialog* f) { Type(f, "changed"); }, [](QDialog* f) { Press(f, QDialogButtonBox::Ok); }});
    EXPECT_EQ(ShowFilterProperties(&owner, filter.Get()), S_OK);
    EXPECT_EQ(driver.title, "Compressor Properties");
    EXPECT_EQ(driver.tabs, QStringList({"General", "About"}));
    EXPECT_FALSE(driver.forcedClose);
    EXPECT_EQ(filter->m_setting, "changed");
    // Only the page that held a change was applied; every page was told the frame closed.
    EXPECT_EQ(general->applied, 1);
    EXPECT_EQ(about->applied, 0);
    EXPECT_EQ(general->deactivated, 1);
    EXPECT_EQ(about->deactivated, 1);
    EXPECT_EQ(filter->RefCount(), filterRefs);
    EXPECT_EQ(graphCount->RefCount(), graphRefs);
    EXPECT_EQ(graph->RemoveFilter(filter.Get()), S_OK);
}

TEST(CodecUtilsProperties, CancelKeepsTheSettingsAndAFailedApplyKeepsTheFrameOpen)
{
    auto filter = MakeCom<CPagesFilter>();
    auto page = MakeCom<CTestPage>("General");
    filter->m_pages = {page};
    {
        // The inner block ends this driver before the next one starts, so two timers never act on
        // the same frame.
        FrameDriver driver(
            {[](QDialog* f) { Type(f, "dropped"); }, [](QDialog* f) { Press(f, QDialogButtonBox::Cancel); }});
        EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), S_OK);
        // Outside a graph the filter has no name.
        EXPECT_EQ(driver.title, "Properties");
        EXPECT_EQ(filter->m_setting, "initial");
        EXPECT_EQ(page->applied, 0);
    }
    page->applyResult = E_INVALIDARG;
    bool openAfterFailedOk = false;
    // The third step can run only if the frame outlived the OK; it notes that and then leaves by
    // Cancel.
    FrameDriver driver({[](QDialog* f) { Type(f, "refused"); }, [](QDialog* f) { Press(f, QDialogButtonBox::Ok); },
                        [&](QDialog* f) {
                            openAfterFailedOk = f->isVisible();
                            Press(f, QDialogButtonBox::Cancel);
                        }});
    // The refused Apply does not become the result: the frame stayed open and was then cancelled,
    // which counts as success.
    EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), S_OK);
    EXPECT_TRUE(openAfterFailedOk);
    EXPECT_EQ(page->applied, 1);
    EXPECT_EQ(filter->m_setting, "initial");
    EXPECT_FALSE(driver.forcedClose);
}

TEST(CodecUtilsProperties, FaultInAPageEndsTheFrameWithAFailureAndTheProgramGoesOn)
{
    struct Case {
        const char* what;
        Fault fault;
        Stage stage;
        HRESULT expected;
    };
    const Case cases[] = {
        {"exception while opening", Fault::Throw, Stage::Activate, E_FAIL},
        {"result code thrown as a long", Fault::ThrowLong, Stage::Activate, E_OUTOFMEMORY},
        {"result code thrown", Fault::ThrowResult, Stage::Activate, E_ACCESSDENIED},
        {"abort while opening", Fault::Abort, Stage::Activate, E_FAIL},
        {"exception on OK", Fault::Throw, Stage::Apply, E_FAIL},
        {"abort on OK", Fault::Abort, Stage::Apply, E_FAIL},
        {"exception in the page's own button", Fault::Throw, Stage::Widget, E_FAIL},
        {"result code from the page's own button", Fault::ThrowLong, Stage::Widget, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter runs on for the whole program, so each case looks at the difference.
        const int abortsBefore = AbortFaultCount.load();
        auto filter = MakeCom<CPagesFilter>();
        // The sound page comes first, so the frame has dealt with it before it meets the faulty
        // one.
        auto sound = MakeCom<CTestPage>("Sound");
        auto faulty = MakeCom<CTestPage>("Faulty", c.fault, c.stage);
        filter->m_pages = {sound, faulty};
        // Stays empty for faults while opening, since the frame must end before any step could
        // run.
        std::vector<FrameDriver::Step> steps;
        if (c.stage == Stage::Apply) {
            steps = {[](QDialog* f) {
                         // Both pages are changed because OK applies only pages with a change; the
                         // faulty one would otherwise not be reached.
                         for (auto* edit : f->findChildren<QLineEdit*>("setting"))
                             edit->setText("changed");
                     },
                     [](QDialog* f) { Press(f, QDialogButtonBox::Ok); }};
        } else if (c.stage == Stage::Widget) {
            steps = {[](QDialog* f) {
                auto* tabs = f->findChild<QTabWidget*>();
                // The faulty page is the second tab, so it is brought to the front before its
                // button is clicked.
                tabs->setCurrentIndex(1);
                tabs->widget(1)->findChild<QPushButton*>("test")->click();
            }};
        }
        FrameDriver driver(steps);
#ifdef VOKT_HAVE_LSAN
        // An exception crossing Qt's event dispatch skips Qt's own clean-up of the widget's accessibility
        // record, a small leak inside Qt that the leak checker is told to overlook.
        std::optional<__lsan::ScopedDisabler> qtLeaks;
        if (c.stage == Stage::Widget) qtLeaks.emplace();
#endif
        EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), c.expected);
        EXPECT_FALSE(driver.forcedClose);
        // An abort must be counted exactly once, and exceptions must not be counted at all.
        EXPECT_EQ(AbortFaultCount.load() - abortsBefore, c.fault == Fault::Abort ? 1 : 0);
        // The sound page was let go as usual; a page known to have faulted is not called again.
        EXPECT_EQ(sound->deactivated, sound->activated);
        // A fault in a page's own widget is not traced to the page: then every page is let go.
        EXPECT_EQ(faulty->deactivated, c.stage == Stage::Widget ? 1 : 0);
        // Only the test's own reference is left, so the failure path released everything it held
        // on the filter.
        EXPECT_EQ(filter->RefCount(), 1u);
    }
    // The program is still usable: a sound filter's pages still show.
    auto filter = MakeCom<CPagesFilter>();
    filter->m_pages = {MakeCom<CTestPage>("General")};
    FrameDriver driver({[](QDialog* f) { Press(f, QDialogButtonBox::Ok); }});
    EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), S_OK);
    EXPECT_EQ(driver.tabs, QStringList({"General"}));
}

TEST(CodecUtilsProperties, FailuresBeforeTheFrameComeBackAsTheyAre)
{
    auto filter = MakeCom<CPagesFilter>();
    filter->m_pages = {MakeCom<CTestPage>("General")};
    // The three failures are set up in the order they are met: filter info, list of pages, opening
    // a page. Each is cleared before the next, or it would hide the one after it.
    filter->m_infoResult = E_UNEXPECTED;
    EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), E_UNEXPECTED);
    filter->m_infoResult = S_OK;
    filter->pagesResult = E_OUTOFMEMORY;
    EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), E_OUTOFMEMORY);
    // A page that refuses to open: its result, without a frame left open.
    filter->pagesResult = S_OK;
    filter->m_pages.front()->activateResult = E_INVALIDARG;
    EXPECT_EQ(ShowFilterProperties(nullptr, filter.Get()), E_INVALIDARG);
    // A frame left modal would block the rest of the program's windows.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(CodecUtilsProperties, CompressorDialogShownWhenItSaysItHasOne)
{
    struct Case {
        const char* what;
        HRESULT queryAnswer;
        Fault queryFault;
        HRESULT configAnswer;
        Fault configFault;
        bool has;
        HRESULT expected;
        int shown;
    };
    // The last row differs from the plain refusals: a query that aborts counts as having no
    // dialog, yet showing then reports E_FAIL and not E_NOINTERFACE.
    const Case cases[] = {
        {"dialog shown", S_OK, Fault::None, S_OK, Fault::None, true, S_OK, 1},
        {"dialog result passed on", S_OK, Fault::None, E_ACCESSDENIED, Fault::None, true, E_ACCESSDENIED, 1},
        {"no dialog", S_FALSE, Fault::None, S_OK, Fault::None, false, E_NOINTERFACE, 0},
        {"query fails", E_NOTIMPL, Fault::None, S_OK, Fault::None, false, E_NOINTERFACE, 0},
        {"dialog throws", S_OK, Fault::None, S_OK, Fault::Throw, true, E_FAIL, 1},
        {"dialog throws a result code", S_OK, Fault::None, S_OK, Fault::ThrowLong, true, E_OUTOFMEMORY, 1},
        {"dialog aborts", S_OK, Fault::None, S_OK, Fault::Abort, true, E_FAIL, 1},
        {"query aborts", S_OK, Fault::Abort, S_OK, Fault::None, false, E_FAIL, 0},
    };
    QWidget owner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto filter = MakeCom<CDialogFilter>();
        filter->queryAnswer = c.queryAnswer;
        filter->queryFault = c.queryFault;
        filter->configAnswer = c.configAnswer;
        filter->configFault = c.configFault;
        // Asking must not open the dialog: the count checked below covers both calls and is at
        // most 1.
        EXPECT_EQ(HasFilterProperties(filter.Get(), &owner), c.has);
        EXPECT_EQ(ShowFilterProperties(&owner, filter.Get()), c.expected);
        EXPECT_EQ(filter->shown, c.shown);
        if (c.shown) {
            // The owner window has to reach the filter's dialog unchanged, whether or not that
            // dialog then fails.
            EXPECT_EQ(filter->shownParent, &owner);
        }
        EXPECT_EQ(filter->RefCount(), 1u);
    }
}

} // namespace
