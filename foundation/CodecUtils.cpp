#include "foundation/CodecUtils.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <functional>
#include <optional>

#include "foundation/ErrorTexts.h"
#include "platform/codecs/HardwareProbe.h"
#include "platform/graph/FilterCatalogue.h"

namespace {

// The program's own QuickSync decoders: MPEG-2 video and AVC/H.264 video. The codec layer builds them in and
// publishes them in the filter catalogue, which serves as their class object; they are never offered by the
// mapper.
constexpr CLSID kOwnCodecs[] = {
    MakeGuid(0xDD0B47B2, 0xBE12, 0x11E1, 0x94, 0x04, 0x57, 0xDE, 0x61, 0x88, 0x70, 0x9B),
    MakeGuid(0xC1659742, 0xBE12, 0x11E1, 0x9B, 0x94, 0x1D, 0xDE, 0x61, 0x88, 0x70, 0x9B),
};

bool IsOwnCodec(REFCLSID clsid)
{
    for (const CLSID& id : kOwnCodecs)
        if (id == clsid) return true;
    return false;
}

// The result of a call into another maker's filter, and whether it faulted.
struct GuardedResult {
    HRESULT hr = E_FAIL;
    bool faulted = false;
};

// Runs a call into a filter, its pages or its dialog so that a fault inside it cannot end the program: an
// abort becomes E_FAIL, a thrown result code (a long, or an HRESULT) becomes that code, any other exception
// E_FAIL. Exceptions are caught inside the abort guard so that the guard is always taken down.
GuardedResult CallGuarded(const std::function<HRESULT()>& call)
{
    GuardedResult r;
    const bool completed = RunAbortGuarded([&] {
        try {
            r.hr = call();
            return;
        } catch (long value) {
            r.hr = static_cast<HRESULT>(value);
        } catch (HRESULT value) {
            r.hr = value;
        } catch (...) {
            r.hr = E_FAIL;
        }
        r.faulted = true;
    });
    if (!completed) {
        r.hr = E_FAIL;
        r.faulted = true;
    }
    return r;
}

// The modal frame that shows a filter's pages as tabs, with OK, Cancel and Apply.
class CPropertyFrame : public QDialog {
public:
    CPropertyFrame(QWidget* parent, const QString& caption) : QDialog(parent)
    {
        // A filter outside a graph has no name.
        setWindowTitle(caption.isEmpty() ? QStringLiteral("Properties") : caption + QStringLiteral(" Properties"));
        setObjectName(QStringLiteral("PropertyFrame"));
        auto* layout = new QVBoxLayout(this);
        m_tabs = new QTabWidget(this);
        layout->addWidget(m_tabs);
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
        layout->addWidget(buttons);
        connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] {
            if (ApplyPages()) accept();
        });
        connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { ApplyPages(); });
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }

    // Sets up and activates every page. False when a page faulted or refused to activate (Result() says).
    bool AddPages(const std::vector<ComPtr<IPropertyPage>>& pages, const ComPtr<IUnknown>& object)
    {
        for (const auto& page : pages) {
            if (!page) continue;
            const std::vector<ComPtr<IUnknown>> objects{object};
            if (!Call(page, [&] { return page->SetObjects(objects); })) return false;
            QString title;
            if (!Call(page, [&] { return page->GetPageInfo(&title); })) return false;
            auto* container = new QWidget(m_tabs);
            auto* layout = new QVBoxLayout(container);
            layout->setContentsMargins(0, 0, 0, 0);
            QWidget* content = nullptr;
            const GuardedResult r = CallPage(page, [&] { return page->Activate(container, &content); });
            if (r.faulted) return false;
            if (FAILED(r.hr)) {
                m_result = r.hr;
                delete container;
                return false;
            }
            m_active.push_back(page);
            if (content) layout->addWidget(content);
            m_tabs->addTab(container, title);
        }
        return true;
    }

    // Runs the frame until OK, Cancel, closing or a fault. A fault in a page's own widget that escapes the
    // event loop as an exception ends the frame too.
    void Run()
    {
        setWindowModality(Qt::ApplicationModal);
        QEventLoop loop;
        connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
        show();
        try {
            if (!m_result) loop.exec(QEventLoop::DialogExec);
        } catch (long value) {
            m_result = static_cast<HRESULT>(value);
        } catch (HRESULT value) {
            m_result = value;
        } catch (...) {
            m_result = E_FAIL;
        }
        hide();
    }

    // Lets every page that is still sound know that the frame closes.
    void DeactivatePages()
    {
        for (const auto& page : m_active)
            if (!IsFaulted(page)) CallGuarded([&] { return page->Deactivate(); });
        m_active.clear();
    }

    // S_OK, or what ended the frame: a fault, a thrown result code, a page that would not activate.
    HRESULT Result() const { return m_result.value_or(S_OK); }

private:
    // Applies the pages that hold changes; false when one failed (the frame stays open) or faulted (the frame
    // ends).
    bool ApplyPages()
    {
        for (const auto& page : m_active) {
            const GuardedResult dirty = CallPage(page, [&] { return page->IsPageDirty(); });
            if (dirty.faulted) return false;
            if (dirty.hr != S_OK) continue;
            const GuardedResult applied = CallPage(page, [&] { return page->Apply(); });
            if (applied.faulted || FAILED(applied.hr)) return false;
        }
        return true;
    }

    // A call into a page; a fault ends the frame with the fault's result.
    GuardedResult CallPage(const ComPtr<IPropertyPage>& page, const std::function<HRESULT()>& call)
    {
        const GuardedResult r = CallGuarded(call);
        if (r.faulted) {
            m_faulted.push_back(page);
            if (!m_result) m_result = r.hr;
            if (isVisible()) done(QDialog::Rejected);
        }
        return r;
    }
    // The same for calls whose own failure does not matter.
    bool Call(const ComPtr<IPropertyPage>& page, const std::function<HRESULT()>& call)
    {
        return !CallPage(page, call).faulted;
    }

    bool IsFaulted(const ComPtr<IPropertyPage>& page) const
    {
        for (const auto& p : m_faulted)
            if (p == page) return true;
        return false;
    }

    QTabWidget* m_tabs = nullptr;
    std::vector<ComPtr<IPropertyPage>> m_active;
    std::vector<ComPtr<IPropertyPage>> m_faulted;
    std::optional<HRESULT> m_result;
};

HRESULT ShowPropertyFrame(QWidget* parent, const QString& caption, const ComPtr<IUnknown>& object,
                          const std::vector<ComPtr<IPropertyPage>>& pages)
{
    CPropertyFrame frame(parent, caption);
    if (frame.AddPages(pages, object)) frame.Run();
    frame.DeactivatePages();
    return frame.Result();
}

bool IsIntegerVariant(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

} // namespace

HRESULT CreateOwnCodecFilter(REFCLSID clsid, ComPtr<IBaseFilter>& filter)
{
    if (!IsOwnCodec(clsid)) return E_FAIL;
    // Taken straight from its class object, as the unregistered library was; a program built without the
    // decoder behaves as when the library is missing.
    const std::optional<FilterCatalogueEntry> entry = CFilterCatalogue::Instance().Find(clsid);
    if (!entry || !entry->factory) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    ComPtr<IBaseFilter> created;
    const HRESULT hr = entry->factory(&created);
    if (FAILED(hr)) return hr;
    // Success without a filter would hand callers an empty pointer as if it were one.
    if (!created) return E_NOINTERFACE;
    filter = created;
    return hr;
}

HRESULT QueryQuickSyncImpl(DWORD* impl)
{
    if (!impl) return E_POINTER;
    uint32_t value = 0;
    if (vokt::codecs::QueryMfxImplementation(&value) != S_OK) return E_FAIL;
    *impl = value;
    return S_OK;
}

bool FindVideoCompressorByName(const QString& name, ComPtr<IBaseFilter>* filter)
{
    for (const FilterCatalogueEntry& entry : CFilterCatalogue::Instance().Enumerate(FilterCategory::VideoCompressor)) {
        if (entry.friendlyName != name) continue;
        if (!filter) return true;
        ComPtr<IBaseFilter> created;
        if (!entry.factory || FAILED(entry.factory(&created)) || !created) return false;
        *filter = created;
        return true;
    }
    return false;
}

HRESULT ShowFilterProperties(QWidget* parent, IBaseFilter* filter)
{
    if (!filter) return E_POINTER;
    const ComPtr<IBaseFilter> holder(filter);
    if (const auto specify = holder.As<ISpecifyPropertyPages>()) {
        FILTER_INFO info;
        GuardedResult r = CallGuarded([&] { return filter->QueryFilterInfo(&info); });
        if (r.faulted || FAILED(r.hr)) return r.hr;
        std::vector<ComPtr<IPropertyPage>> pages;
        r = CallGuarded([&] { return specify->GetPages(&pages); });
        if (r.faulted || FAILED(r.hr)) return r.hr;
        return ShowPropertyFrame(parent, info.achName, ComPtr<IUnknown>(static_cast<IUnknown*>(filter)), pages);
    }
    if (const auto dialogs = holder.As<IAMVfwCompressDialogs>()) {
        const GuardedResult query =
            CallGuarded([&] { return dialogs->ShowDialog(VfwCompressDialog_QueryConfig, parent); });
        if (query.faulted) return query.hr;
        if (query.hr != S_OK) return E_NOINTERFACE;
        return CallGuarded([&] { return dialogs->ShowDialog(VfwCompressDialog_Config, parent); }).hr;
    }
    return E_NOINTERFACE;
}

bool HasFilterProperties(IBaseFilter* filter, QWidget* parent)
{
    if (!filter) return false;
    const ComPtr<IBaseFilter> holder(filter);
    if (holder.As<ISpecifyPropertyPages>()) return true;
    const auto dialogs = holder.As<IAMVfwCompressDialogs>();
    if (!dialogs) return false;
    const GuardedResult query = CallGuarded([&] { return dialogs->ShowDialog(VfwCompressDialog_QueryConfig, parent); });
    return !query.faulted && query.hr == S_OK;
}

HRESULT ReadClassesRootDefault(const QString& subkey, QString& text)
{
    // The classes root holds nothing but the class ids of the filter catalogue.
    const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const QString prefix = QStringLiteral("CLSID\\");
    if (!subkey.startsWith(prefix, Qt::CaseInsensitive)) return notFound;
    const QString id = subkey.mid(prefix.size());
    if (!id.startsWith(QLatin1Char('{')) || !id.endsWith(QLatin1Char('}'))) return notFound;
    const std::optional<GUID> clsid = GUID::Parse(id);
    if (!clsid) return notFound;
    const std::optional<FilterCatalogueEntry> entry = CFilterCatalogue::Instance().Find(*clsid);
    if (!entry) return notFound;
    text = entry->friendlyName;
    return S_OK;
}

int SelectComboItemByData(QComboBox* combo, DWORD data)
{
    if (!combo) return -1;
    for (int i = 0; i < combo->count(); ++i) {
        const QVariant v = combo->itemData(i);
        if (!IsIntegerVariant(v) || static_cast<DWORD>(v.toLongLong()) != data) continue;
        combo->setCurrentIndex(i);
        return i;
    }
    return -1;
}
