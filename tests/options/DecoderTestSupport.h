#pragma once
// Helpers of the decoder selection tests: the QuickSync probe forced to a kind, test-only catalogue
// entries that are taken out again, decoders that misbehave on purpose, message boxes answered by caption,
// and a driver that acts on a modal dialog from inside its event loop.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/CodecUtils.h"
#include "options/DecoderSelect.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/AudioDecoderFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/HardwareProbe.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/common/Waiting.h"

namespace decoders_test
{

using vokt::codecs::CAudioDecoderFilter;
using vokt::codecs::CVideoDecoderFilter;

// ---- The QuickSync probe --------------------------------------------------------------------------

inline std::atomic<int> g_forcedImplementation{0};

// While alive, libmfx answers with the implementation kind: 0 none, 1 software, 2 hardware.
class ForcedQuickSync
{
public:
    explicit ForcedQuickSync(int kind)
    {
        g_forcedImplementation = kind;
        vokt::codecs::MfxCalls calls;
        calls.init = [](int, uint16_t, uint16_t, void **session) {
            *session = nullptr;
            return 0;
        };
        calls.queryImpl = [](void *, int *impl) {
            *impl = g_forcedImplementation.load();
            return 0;
        };
        calls.close = [](void *) { return 0; };
        vokt::codecs::SetMfxCallsOverride(calls);
    }
    ~ForcedQuickSync() { vokt::codecs::SetMfxCallsOverride({}); }
};

// ---- Catalogue entries for one test -----------------------------------------------------------------

// Registers entries (replacing any with the same class id) and hides others; everything is put back as it
// was when the object goes.
class CatalogueChanges
{
public:
    ~CatalogueChanges()
    {
        CFilterCatalogue &c = CFilterCatalogue::Instance();
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                c.Register(*it->second);
            else
                c.Unregister(it->first);
        }
    }
    void Add(FilterCatalogueEntry entry)
    {
        Save(entry.clsid);
        CFilterCatalogue::Instance().Register(std::move(entry));
    }
    void Hide(const CLSID &clsid)
    {
        Save(clsid);
        CFilterCatalogue::Instance().Unregister(clsid);
    }
    // Hides every catalogue filter the kind's scan would look at.
    void HideKind(const DecoderKindInfo &kind)
    {
        for (const DecoderMoniker &m : EnumMatchingDecoders(kind))
            Hide(m.entry.clsid);
    }

private:
    void Save(const CLSID &clsid) { m_saved.emplace_back(clsid, CFilterCatalogue::Instance().Find(clsid)); }
    std::vector<std::pair<CLSID, std::optional<FilterCatalogueEntry>>> m_saved;
};

inline FilterCatalogueEntry Entry(const CLSID &clsid, const QString &name, const DecoderKindInfo &kind,
                                  FilterFactory factory, DWORD merit = MERIT_NORMAL - 1)
{
    FilterCatalogueEntry e;
    e.clsid = clsid;
    e.friendlyName = name;
    e.category = kind.majorType == MEDIATYPE_Audio ? FilterCategory::AudioDecoder : FilterCategory::VideoDecoder;
    e.merit = merit;
    e.inputTypes = {{kind.majorType, kind.subtype}};
    e.factory = std::move(factory);
    return e;
}

inline std::set<AVCodecID> VideoCodecs()
{
    return {AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4};
}
inline std::set<AVCodecID> AudioCodecs()
{
    return {AV_CODEC_ID_AC3, AV_CODEC_ID_AAC};
}

// A working decoder of any of the five kinds under the class id given.
inline FilterFactory DecoderFactory(const CLSID &clsid, const DecoderKindInfo &kind)
{
    const bool audio = kind.majorType == MEDIATYPE_Audio;
    return [clsid, audio](ComPtr<IBaseFilter> *out) {
        if (audio)
            *out = ComPtr<IBaseFilter>(new CAudioDecoderFilter(clsid, "Test Audio Decoder", AudioCodecs()));
        else
            *out = ComPtr<IBaseFilter>(new CVideoDecoderFilter(clsid, "Test Video Decoder", VideoCodecs()));
        return S_OK;
    };
}

// A video decoder whose pictures are one line short of the test's 1080 (or 720) lines.
class CShortPictureDecoder : public CVideoDecoderFilter
{
public:
    explicit CShortPictureDecoder(const CLSID &clsid) : CVideoDecoderFilter(clsid, "Short Decoder", VideoCodecs()) {}
    HRESULT GetOutputType(int position, CMediaType *mt) override
    {
        const HRESULT hr = CVideoDecoderFilter::GetOutputType(position, mt);
        if (hr != S_OK)
            return hr;
        VIDEOINFOHEADER2 v2;
        VIDEOINFOHEADER v1;
        if (mt->formattype == FORMAT_VideoInfo2 && ReadVideoInfoHeader2({mt->pbFormat, mt->cbFormat}, v2)) {
            v2.bmiHeader.biHeight =
                v2.bmiHeader.biHeight < 0 ? -(std::abs(v2.bmiHeader.biHeight) - 1) : v2.bmiHeader.biHeight - 1;
            WriteVideoInfoHeader2(v2, mt->pbFormat);
        } else if (mt->formattype == FORMAT_VideoInfo && ReadVideoInfoHeader({mt->pbFormat, mt->cbFormat}, v1)) {
            v1.bmiHeader.biHeight =
                v1.bmiHeader.biHeight < 0 ? -(std::abs(v1.bmiHeader.biHeight) - 1) : v1.bmiHeader.biHeight - 1;
            WriteVideoInfoHeader(v1, mt->pbFormat);
        }
        return S_OK;
    }
};

// A decoder with a settings page whose "Break" box makes that decoder object refuse every input type.
class CPagesDecoder;
class CBreakPage : public CRefCounted, public IPropertyPage
{
public:
    HRESULT GetPageInfo(QString *title) override
    {
        *title = QStringLiteral("Settings");
        return S_OK;
    }
    HRESULT SetObjects(const std::vector<ComPtr<IUnknown>> &objects) override;
    HRESULT Activate(QWidget *parent, QWidget **content) override
    {
        auto *box = new QWidget(parent);
        auto *layout = new QVBoxLayout(box);
        m_check = new QCheckBox(QStringLiteral("Break"), box);
        m_check->setObjectName(QStringLiteral("break"));
        layout->addWidget(m_check);
        *content = box;
        return S_OK;
    }
    HRESULT Deactivate() override
    {
        m_check = nullptr;
        return S_OK;
    }
    HRESULT IsPageDirty() override { return m_check ? S_OK : S_FALSE; }
    HRESULT Apply() override;

private:
    CPagesDecoder *m_filter = nullptr; // held by the frame
    QCheckBox *m_check = nullptr;
};

class CPagesDecoder : public CVideoDecoderFilter, public ISpecifyPropertyPages
{
public:
    explicit CPagesDecoder(const CLSID &clsid) : CVideoDecoderFilter(clsid, "Pages Decoder", VideoCodecs()) {}
    HRESULT GetPages(std::vector<ComPtr<IPropertyPage>> *pages) override
    {
        pages->push_back(ComPtr<IPropertyPage>(new CBreakPage()));
        return S_OK;
    }
    HRESULT CheckInputType(const CMediaType *mt) override
    {
        return m_broken ? VFW_E_TYPE_NOT_ACCEPTED : CVideoDecoderFilter::CheckInputType(mt);
    }
    bool m_broken = false;
};

inline HRESULT CBreakPage::SetObjects(const std::vector<ComPtr<IUnknown>> &objects)
{
    m_filter = objects.empty() ? nullptr : dynamic_cast<CPagesDecoder *>(objects.front().Get());
    return m_filter ? S_OK : E_NOINTERFACE;
}
inline HRESULT CBreakPage::Apply()
{
    if (m_check && m_filter)
        m_filter->m_broken = m_check->isChecked();
    return S_OK;
}

// A factory that waits inside until released: a decoder that hangs while being made.
class BlockingFactory
{
public:
    FilterFactory Factory(const CLSID &clsid, const DecoderKindInfo &kind)
    {
        FilterFactory inner = DecoderFactory(clsid, kind);
        return [this, inner](ComPtr<IBaseFilter> *out) {
            {
                std::unique_lock lk(m_lock);
                m_entered = true;
                m_cv.notify_all();
                m_cv.wait(lk, [this] { return m_released; });
            }
            return inner(out);
        };
    }
    bool Entered()
    {
        std::lock_guard lk(m_lock);
        return m_entered;
    }
    // Waits (processing events) until a scan is inside the factory.
    bool WaitEntered(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            {
                std::lock_guard lk(m_lock);
                if (m_entered)
                    return true;
            }
            vokt::test::ProcessEventsOrSleep(5);
        }
        return false;
    }
    void Release()
    {
        std::lock_guard lk(m_lock);
        m_released = true;
        m_cv.notify_all();
    }
    ~BlockingFactory() { Release(); }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_entered = false;  // guarded by m_lock
    bool m_released = false; // guarded by m_lock
};

// Waits (processing events) until every scan worker of the process has ended.
inline bool WaitForScanWorkers(int ms)
{
    QElapsedTimer t;
    t.start();
    while (CDecoderScan::RunningWorkers() > 0 && t.elapsed() < ms)
        vokt::test::ProcessEventsOrSleep(5);
    return CDecoderScan::RunningWorkers() == 0;
}

// ---- Message boxes ------------------------------------------------------------------------------------

// Answers every box (by caption where told, else OK / Yes) and keeps what was asked.
class BoxAnswers
{
public:
    BoxAnswers()
    {
        CMessageBoxService::SetResponder([this](const MessageBoxRequest &r) {
            std::lock_guard lk(m_lock);
            m_requests.push_back(r);
            if (auto t = m_textAnswers.find(r.text); t != m_textAnswers.end())
                return t->second;
            auto it = m_answers.find(r.caption);
            if (it != m_answers.end())
                return it->second;
            return r.Buttons() == MB_YESNO ? IDYES : IDOK;
        });
    }
    ~BoxAnswers() { CMessageBoxService::SetResponder({}); }
    void Answer(const QString &caption, int button)
    {
        std::lock_guard lk(m_lock);
        m_answers[caption] = button;
    }
    // An answer for one box text, before the answer for its caption.
    void AnswerText(const QString &text, int button)
    {
        std::lock_guard lk(m_lock);
        m_textAnswers[text] = button;
    }
    std::vector<MessageBoxRequest> Requests() const
    {
        std::lock_guard lk(m_lock);
        return m_requests;
    }
    std::vector<MessageBoxRequest> WithCaption(const QString &caption) const
    {
        std::vector<MessageBoxRequest> out;
        for (const auto &r : Requests())
            if (r.caption == caption)
                out.push_back(r);
        return out;
    }
    std::vector<QString> Texts(const QString &caption) const
    {
        std::vector<QString> out;
        for (const auto &r : WithCaption(caption))
            out.push_back(r.text);
        return out;
    }
    void Clear()
    {
        std::lock_guard lk(m_lock);
        m_requests.clear();
    }

private:
    mutable std::mutex m_lock;
    std::map<QString, int> m_answers;          // guarded by m_lock
    std::map<QString, int> m_textAnswers;      // guarded by m_lock
    std::vector<MessageBoxRequest> m_requests; // guarded by m_lock
};

// ---- Driving a modal dialog -----------------------------------------------------------------------------

// Steps run in order from inside the dialog's event loop (and from nested loops such as a property frame's):
// each waits for its condition, then acts. A dialog still open long after the last step is cancelled, so a
// failing test cannot hang.
class DialogDriver : public QObject
{
public:
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
    };
    DialogDriver(QDialog *dialog, std::vector<Step> steps) : m_dialog(dialog), m_steps(std::move(steps))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
        m_timer.start();
        m_clock.start();
    }
    size_t StepsDone() const { return m_next; }
    bool TimedOut() const { return m_timedOut; }

private:
    void Tick()
    {
        if (m_clock.elapsed() > 60000 && !m_timedOut) {
            m_timedOut = true;
            m_timer.stop();
            if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget()); modal && modal != m_dialog)
                modal->reject();
            m_dialog->done(IDCANCEL);
            return;
        }
        if (m_starting || m_next >= m_steps.size())
            return;
        if (!m_steps[m_next].ready || m_steps[m_next].ready()) {
            // The action runs from a timer of its own: one that opens a nested loop (a modal frame) must
            // not hold up this timer, which does not fire again while its own handler runs.
            const size_t index = m_next++;
            m_starting = true;
            QTimer::singleShot(0, this, [this, index] {
                m_starting = false;
                m_steps[index].act();
            });
        }
    }
    bool m_starting = false;
    QDialog *m_dialog;
    std::vector<Step> m_steps;
    size_t m_next = 0;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_timedOut = false;
};

// The property frame of ShowFilterProperties, when it is the active modal window.
inline QDialog *OpenPropertyFrame()
{
    auto *frame = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    return frame && frame->objectName() == QStringLiteral("PropertyFrame") ? frame : nullptr;
}

inline void PressFrameOk(QDialog *frame)
{
    auto *box = frame->findChild<QDialogButtonBox *>();
    ASSERT_TRUE(box);
    box->button(QDialogButtonBox::Ok)->click();
}

inline std::vector<QString> ComboTexts(const CDecoderSelectDialog &d)
{
    std::vector<QString> out;
    for (int i = 0; i < d.m_decoderCombo->count(); ++i)
        out.push_back(d.m_decoderCombo->itemText(i));
    return out;
}

// Selects a position as the user does (the list's change notification follows).
inline void Choose(CDecoderSelectDialog &d, int position)
{
    d.m_decoderCombo->setCurrentIndex(position);
    emit d.m_decoderCombo->activated(position);
}

// Test-only class ids.
constexpr CLSID TestId(uint8_t n)
{
    return MakeGuid(0x7E57DEC0, 0x0D3C, 0x4E21, 0x9A, 0x10, 0, 0, 0, 0, 0, n);
}

} // namespace decoders_test

namespace decoders_test
{

// ---- A DMO wrapper that hosts the tests' media objects ------------------------------------------------

// Media objects the test wrapper agrees to host, and what its Init was last told.
struct WrapperLog {
    std::mutex lock;
    std::vector<CLSID> hostable;
    CLSID lastObject{};
    GUID lastCategory{};
    int inits = 0;
    bool audio = false; // the next wrappers decode audio
};
inline WrapperLog g_wrapper;

template <class Base> class CTestWrapper : public Base, public IDMOWrapperFilter
{
public:
    CTestWrapper(std::set<AVCodecID> codecs) : Base(CLSID_DMOWrapperFilter, "DMO Wrapper Filter", std::move(codecs)) {}
    HRESULT Init(REFCLSID object, REFCLSID category) override
    {
        std::lock_guard lk(g_wrapper.lock);
        g_wrapper.lastObject = object;
        g_wrapper.lastCategory = category;
        ++g_wrapper.inits;
        for (const CLSID &id : g_wrapper.hostable)
            if (id == object)
                return S_OK;
        return REGDB_E_CLASSNOTREG;
    }
};

// While alive, the catalogue's DMO wrapper is the test wrapper.
class TestWrapperInstalled
{
public:
    TestWrapperInstalled(CatalogueChanges &changes, bool audio)
    {
        {
            std::lock_guard lk(g_wrapper.lock);
            g_wrapper.audio = audio;
            g_wrapper.inits = 0;
        }
        std::optional<FilterCatalogueEntry> entry = CFilterCatalogue::Instance().Find(CLSID_DMOWrapperFilter);
        if (!entry) {
            ADD_FAILURE() << "the catalogue has no DMO wrapper";
            return;
        }
        entry->factory = [](ComPtr<IBaseFilter> *out) {
            bool audioWrapper;
            {
                std::lock_guard lk(g_wrapper.lock);
                audioWrapper = g_wrapper.audio;
            }
            if (audioWrapper)
                *out = ComPtr<IBaseFilter>(new CTestWrapper<CAudioDecoderFilter>(AudioCodecs()));
            else
                *out = ComPtr<IBaseFilter>(new CTestWrapper<CVideoDecoderFilter>(VideoCodecs()));
            return S_OK;
        };
        changes.Add(*entry);
    }
};

// A media object of the kind: no filter by itself (its factory says so), hostable by the test wrapper.
inline FilterCatalogueEntry MediaObjectEntry(const CLSID &clsid, const QString &name, const DecoderKindInfo &kind)
{
    {
        std::lock_guard lk(g_wrapper.lock);
        g_wrapper.hostable.push_back(clsid);
    }
    return Entry(clsid, name, kind, [](ComPtr<IBaseFilter> *) { return E_NOINTERFACE; });
}

} // namespace decoders_test
