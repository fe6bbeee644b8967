// Pin and filter helpers, the graph holder's repaint and downstream removal, on real filters.
#include <gtest/gtest.h>

#include <QWidget>

#include "dv/AviDemultiplexor.h"
#include "dv/DVSource.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/GraphHolder.h"
#include "foundation/PinHelpers.h"
#include "platform/CreateObject.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "tests/dv/player/GraphTestSupport.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;

namespace {

// A filter with output pins of the given major types (GUID_NULL: a pin that offers no type) and one input.
class CPinsFilter : public CBaseFilter {
public:
    // An output pin that stands for one major type, so a search by type can be tested without a
    // real source behind it.
    class Out : public CBaseOutputPin {
    public:
        Out(CPinsFilter* f, const QString& n, GUID major) : CBaseOutputPin("out", f, &f->m_lock, &m_hr, n), m_major(major) {}
        // S_FALSE is a success code that still means the type is refused, so a caller must compare
        // with S_OK rather than use SUCCEEDED.
        HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype == m_major ? S_OK : S_FALSE; }
        HRESULT GetMediaType(int i, CMediaType* mt) override
        {
            // Index 0 holds the only type on offer. For GUID_NULL even that is missing, so
            // enumeration ends at once.
            if (m_major == GUID_NULL || i > 0) return VFW_S_NO_MORE_ITEMS;
            *mt = CMediaType(m_major);
            // Every major type other than video gets the PCM subtype, MEDIATYPE_Stream included;
            // the tests read the subtype back for audio only.
            mt->subtype = m_major == MEDIATYPE_Video ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_PCM;
            return S_OK;
        }
        // Leaves the buffer properties as they came: the tests only search these pins and never
        // connect them.
        HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
        HRESULT m_hr = S_OK;
        GUID m_major;
    };
    class In : public CBaseInputPin {
    public:
        explicit In(CPinsFilter* f) : CBaseInputPin("in", f, &f->m_lock, &m_hr, "In") {}
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
        HRESULT m_hr = S_OK;
    };
    // The order of the major types is the order of the output pins, which are named Out0, Out1 and
    // so on.
    explicit CPinsFilter(std::vector<GUID> majors) : CBaseFilter("pins", nullptr, &m_lock, GUID_NULL)
    {
        m_in = std::make_unique<In>(this);
        int n = 0;
        for (const GUID& g : majors) m_out.push_back(std::make_unique<Out>(this, QString("Out%1").arg(n++), g));
    }
    int GetPinCount() override { return int(m_out.size()) + 1; }
    // Pin 0 is the input and output k sits at k + 1. With two major types the count is 3: pin 2 is
    // m_out[1], and pin 3 gives nullptr because 3 - 1 is not below 2.
    CBasePin* GetPin(int n) override
    {
        if (n == 0) return m_in.get();
        return n - 1 < int(m_out.size()) ? m_out[size_t(n - 1)].get() : nullptr;
    }
    // One lock serves the filter and its pins.
    CCritSec m_lock;
    // The filter owns its pins, so the plain pointers from GetPin are good only as long as the
    // filter lives.
    std::unique_ptr<In> m_in;
    std::vector<std::unique_ptr<Out>> m_out;
};

// Records what the holder tells a windowed renderer.
struct RecordingVideoWindow : public CRefCounted, public IVideoWindow {
    long msg = 0;
    LONG_PTR lParam = 0;
    HWND owner = nullptr;
    HRESULT put_Caption(const QString&) override { return S_OK; }
    HRESULT put_WindowStyle(long) override { return S_OK; }
    HRESULT get_WindowStyle(long*) override { return S_OK; }
    HRESULT put_AutoShow(long) override { return S_OK; }
    HRESULT get_AutoShow(long*) override { return S_OK; }
    HRESULT put_Visible(long) override { return S_OK; }
    HRESULT get_Visible(long*) override { return S_OK; }
    HRESULT put_Owner(OAHWND) override { return S_OK; }
    HRESULT get_Owner(OAHWND*) override { return S_OK; }
    HRESULT put_MessageDrain(OAHWND) override { return S_OK; }
    HRESULT get_MessageDrain(OAHWND*) override { return S_OK; }
    HRESULT SetWindowPosition(long, long, long, long) override { return S_OK; }
    HRESULT GetWindowPosition(long*, long*, long*, long*) override { return S_OK; }
    // The one call that leaves a trace. A later call overwrites the earlier one, and the first of
    // the two message parameters is dropped.
    HRESULT NotifyOwnerMessage(OAHWND hwnd, long m, LONG_PTR, LONG_PTR l) override
    {
        owner = hwnd;
        msg = m;
        lParam = l;
        return S_OK;
    }
};

int FilterCount(IFilterGraph* g)
{
    ComPtr<IEnumFilters> e;
    g->EnumFilters(&e);
    int n = 0;
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    while (e->Next(1, &f, &got) == S_OK && got == 1) ++n;
    return n;
}

} // namespace

TEST(PinHelpers, FindPinsByDirectionAndType)
{
    // The typeless pin comes first, and the search is expected to report nothing found although a
    // video pin follows it.
    ComPtr<CPinsFilter> none(new CPinsFilter({GUID_NULL, MEDIATYPE_Video}));
    ComPtr<IPin> pin;
    EXPECT_EQ(FindOutputPinByMajorType(none.Get(), MEDIATYPE_Video, &pin), VFW_E_NOT_FOUND);

    ComPtr<CPinsFilter> audioOnly(new CPinsFilter({MEDIATYPE_Audio}));
    ComPtr<IPin> v, a;
    // The video subtype starts as a real value, so the GUID_NULL checked below must have been
    // written by the call. One pin of the two is enough for S_OK.
    GUID vs = MEDIASUBTYPE_dvsd, as = GUID_NULL;
    ASSERT_EQ(FindVideoAudioOutputPins(audioOnly.Get(), &v, &a, &vs, &as), S_OK);
    EXPECT_FALSE(v);
    EXPECT_TRUE(a);
    EXPECT_EQ(vs, GUID_NULL);
    EXPECT_EQ(as, MEDIASUBTYPE_PCM);

    ComPtr<CPinsFilter> neither(new CPinsFilter({MEDIATYPE_Stream}));
    // The input pin serves only as a non-null marker: v must still hold it after the failed
    // search. The subtype pointers may be null.
    ComPtr<IPin> keep(neither->m_in.get());
    v = keep;
    EXPECT_EQ(FindVideoAudioOutputPins(neither.Get(), &v, &a, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(v, keep); // untouched

    auto demux = ComPtr<AVIDemultiplexor>(new AVIDemultiplexor());
    int32_t reason = 0;
    demux->OpenFile(QString::fromStdString(Media("dv625_type2.avi")), &reason);
    ASSERT_EQ(FindOutputPinByMajorType(demux.Get(), MEDIATYPE_Audio, &pin), S_OK);
    // The cast makes both sides the same interface pointer before they are compared.
    EXPECT_EQ(pin.Get(), static_cast<IPin*>(demux->AudioPin()));
    AM_MEDIA_TYPE* mt = nullptr;
    // The media type is handed over to the caller, who frees it with DeleteMediaType.
    ASSERT_EQ(GetFirstMediaType(&mt, demux->MetaPin()), S_OK);
    EXPECT_EQ(mt->majortype, MEDIATYPE_Stream);
    DeleteMediaType(mt);
    // The pin variable still holds the audio pin from above, so the null check shows that this
    // helper clears its result on failure, unlike the video and audio search.
    EXPECT_EQ(FindUnconnectedPin(demux.Get(), PINDIR_INPUT, &pin), E_FAIL);
    EXPECT_FALSE(pin);
}

TEST(PinHelpers, ConnectionsAndDownstreamRemoval)
{
    SinkGraph g;
    HRESULT hr = S_OK;
    // The plain pointer is kept to reach Pin(); src holds the reference that keeps the filter
    // alive.
    auto* raw = new CDVRawSource(&hr);
    ComPtr<IBaseFilter> src(raw);
    ASSERT_TRUE(raw->Pin()->OpenFile(QString::fromStdString(Media("dv625.dv"))));
    ComPtr<IBaseFilter> tee, nullr;
    ASSERT_EQ(CoCreateInstance(CLSID_InfTee, tee), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullr), S_OK);
    ComPtr<CDvMetaTrans> meta;
    ASSERT_EQ(CreateComObject(&meta), S_OK);
    g.Add(src.Get(), "Raw DV Reader");
    g.Add(tee.Get(), "Tee");
    g.Add(meta.Get(), "DV Metadata Filter");
    g.Add(nullr.Get(), "Null Renderer");
    ASSERT_EQ(ConnectFiltersDirect(g.graph.Get(), src.Get(), tee.Get()), S_OK);
    ASSERT_EQ(ConnectFiltersDirect(g.graph.Get(), tee.Get(), meta.Get()), S_OK);
    ASSERT_EQ(ConnectFilters(g.graph.Get(), meta.Get(), nullr.Get()), S_OK);
    // Every output of the overlay is taken: nothing more connects.
    EXPECT_EQ(ConnectFilters(g.graph.Get(), meta.Get(), nullr.Get()), E_FAIL);
    ComPtr<IPin> in;
    ASSERT_EQ(GetConnectedInputPin(meta.Get(), &in), S_OK);
    EXPECT_EQ(in.Get(), static_cast<IPin*>(meta->InputPin())); // its own pin, not the upstream one
    EXPECT_TRUE(IsPinConnected(in.Get()));
    // The source has no connected input, so there is nothing to return.
    EXPECT_EQ(GetConnectedInputPin(src.Get(), &in), E_FAIL);

    // Source, tee, metadata filter and renderer make four. Removal starts behind the given filter,
    // so the source stays in the graph with its output pin disconnected.
    ASSERT_EQ(FilterCount(g.graph.Get()), 4);
    CGraphHolder::RemoveDownstream(g.graph.Get(), src.Get());
    EXPECT_EQ(FilterCount(g.graph.Get()), 1);
    EXPECT_FALSE(IsPinConnected(raw->Pin()));
}

TEST(GraphHolder, RepaintGoesToTheWindowsRenderer)
{
    QWidget owner, video, meta, other;
    CGraphHolder h;
    h.m_hwndVideo = &video;
    h.m_hwndMeta = &meta;
    h.m_hwndOwner = &owner;
    // Both early calls return S_OK without a renderer to tell: a foreign window and a missing
    // renderer are not errors.
    EXPECT_EQ(h.RepaintVideo(&other, nullptr, 1, 2), S_OK); // not ours
    EXPECT_EQ(h.RepaintVideo(&video, nullptr, 1, 2), S_OK); // no renderer yet
    ComPtr<RecordingVideoWindow> vw(new RecordingVideoWindow());
    // Holder and test share the same object, so what the holder sends can be read back through vw.
    h.m_pVideoWindow = ComPtr<IVideoWindow>(vw.Get());
    EXPECT_EQ(h.RepaintVideo(&video, nullptr, 10, 20), S_OK);
    EXPECT_EQ(vw->msg, long(WM_MOVE));
    // The message carries the owner window, not the video window passed in.
    EXPECT_EQ(vw->owner, &owner);
    // The position is packed with y in the high word and x in the low one: 20 * 65536 + 10 =
    // 1310730.
    EXPECT_EQ(vw->lParam, LONG_PTR((20 << 16) | 10));
    // Cleared so that a second message would show.
    vw->msg = 0;
    EXPECT_EQ(h.RepaintVideo(&meta, nullptr, 10, 20), S_OK); // the other window's renderer is not touched
    EXPECT_EQ(vw->msg, 0);
}
