// The device registry, device-change notifications and the system device enumerator over them.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/capture/CaptureFilter.h"
#include "platform/capture/DeviceBackend.h"
#include "platform/capture/FireWireBackend.h"
#include "platform/capture/SimulatedDeck.h"

namespace vokt::capture {

namespace {
// State shared by the whole process. The lock guards every other field, so functions below take it
// before touching any of them.
struct Registry {
    std::mutex lock;
    bool defaultsAdded = false;
    std::vector<std::shared_ptr<IDeviceBackend>> backends;
    std::map<int, DeviceChangeHandler> handlers;
    int nextCookie = 1;
};

// The first call creates the registry. The language makes that initialisation thread-safe, so a
// lock is needed only for the fields.
Registry& TheRegistry()
{
    static Registry* r = new Registry; // never destroyed: backends may report from their threads at exit
    return *r;
}

void AddDefaultBackends(Registry& r)
{
    // Called with r.lock held.
    if (r.defaultsAdded) return;
    // The flag is never cleared, so a default backend that is unregistered later does not come
    // back with the next call.
    r.defaultsAdded = true;
    // At the front, so its devices are listed before those of the other backends. The simulated
    // deck goes to the back, and a null one is not added.
    r.backends.insert(r.backends.begin(), CreateFireWireBackend());
    if (auto sim = SimulatedDeckFromEnvironment()) r.backends.push_back(sim);
}
} // namespace

void RegisterDeviceBackend(std::shared_ptr<IDeviceBackend> backend)
{
    if (!backend) return;
    Registry& r = TheRegistry();
    std::lock_guard lk(r.lock);
    // Defaults go in first; otherwise a simulated deck added by a later call would land behind
    // this backend.
    AddDefaultBackends(r);
    r.backends.push_back(std::move(backend));
}

void UnregisterDeviceBackend(const std::shared_ptr<IDeviceBackend>& backend)
{
    Registry& r = TheRegistry();
    std::lock_guard lk(r.lock);
    // Compares by pointer; a backend that is not in the list changes nothing.
    r.backends.erase(std::remove(r.backends.begin(), r.backends.end(), backend), r.backends.end());
}

std::vector<std::shared_ptr<IDeviceBackend>> DeviceBackends()
{
    Registry& r = TheRegistry();
    std::lock_guard lk(r.lock);
    AddDefaultBackends(r);
    // Returns a copy: the caller can enumerate without the lock, and its shared pointers keep a
    // backend alive even if it is unregistered meanwhile.
    return r.backends;
}

int SubscribeDeviceChanges(DeviceChangeHandler handler)
{
    Registry& r = TheRegistry();
    std::lock_guard lk(r.lock);
    // Cookies count up from 1, so removing subscriber 1 does not make its number available to the
    // next one.
    const int cookie = r.nextCookie++;
    r.handlers[cookie] = std::move(handler);
    return cookie;
}

void UnsubscribeDeviceChanges(int cookie)
{
    Registry& r = TheRegistry();
    std::lock_guard lk(r.lock);
    r.handlers.erase(cookie);
}

void ReportDeviceChange(DeviceChange change)
{
    std::vector<DeviceChangeHandler> handlers;
    {
        Registry& r = TheRegistry();
        std::lock_guard lk(r.lock);
        // Handlers are copied under the lock and called without it, since the mutex is not
        // recursive and a handler may itself subscribe, unsubscribe or list backends. The map is
        // ordered by cookie, so they run in order of subscription.
        for (auto& [cookie, h] : r.handlers) handlers.push_back(h);
    }
    for (auto& h : handlers) h(change);
}

// ---- Enumerator --------------------------------------------------------------------------------
namespace {
// Names one device found by an enumeration. It shares ownership of the backend, so binding still
// has a backend to open the device on after that backend is unregistered.
class CDeviceMoniker : public CRefCounted, public IMoniker {
public:
    CDeviceMoniker(std::shared_ptr<IDeviceBackend> backend, DeviceDescriptor device)
        : m_backend(std::move(backend)), m_device(std::move(device))
    {
    }
    HRESULT BindToObject(ComPtr<IBaseFilter>* ppFilter) override
    {
        if (!ppFilter) return E_POINTER;
        return CreateCaptureFilter(*m_backend, m_device, ppFilter);
    }
    HRESULT BindToStorage(ComPtr<IPropertyBag>* ppBag) override
    {
        if (!ppBag) return E_POINTER;
        ComPtr<CMediaPropertyBag> bag(new CMediaPropertyBag);
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = m_device.friendlyName;
        bag->Write(QStringLiteral("FriendlyName"), &v);
        // The property is left out when empty, so reading it then gives E_INVALIDARG rather than
        // an empty text.
        if (!m_device.description.isEmpty()) {
            v.bstrVal = m_device.description;
            bag->Write(QStringLiteral("Description"), &v);
        }
        *ppBag = ComPtr<IPropertyBag>(bag.Get());
        return S_OK;
    }
    // The name carries the device id as 16 hexadecimal digits padded with zeros: an id of 0x1F
    // ends in 000000000000001f.
    HRESULT GetDisplayName(QString* pName) override
    {
        if (!pName) return E_POINTER;
        *pName = QStringLiteral("@device:dv:%1").arg(m_device.id, 16, 16, QLatin1Char('0'));
        return S_OK;
    }

private:
    std::shared_ptr<IDeviceBackend> m_backend;
    DeviceDescriptor m_device;
};

class CEnumDeviceMonikers : public CRefCounted, public IEnumMoniker {
public:
    explicit CEnumDeviceMonikers(std::vector<ComPtr<IMoniker>> items) : m_items(std::move(items)) {}
    HRESULT Next(ULONG c, ComPtr<IMoniker>* ppMonikers, ULONG* pcFetched) override
    {
        if (!ppMonikers && c) return E_POINTER;
        ULONG n = 0;
        while (n < c && m_pos < m_items.size()) ppMonikers[n++] = m_items[m_pos++];
        if (pcFetched) *pcFetched = n;
        // S_FALSE marks a short batch. With three items, Next(2) returns two and S_OK, then
        // Next(2) returns one and S_FALSE.
        return n == c ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_pos = 0;
        return S_OK;
    }

private:
    std::vector<ComPtr<IMoniker>> m_items;
    size_t m_pos = 0;
};

class CSystemDeviceEnum : public CRefCounted, public ICreateDevEnum {
public:
    HRESULT CreateClassEnumerator(REFCLSID category, ComPtr<IEnumMoniker>* ppEnum, DWORD) override
    {
        if (!ppEnum) return E_POINTER;
        // Cleared first because the S_FALSE returns below count as success: callers must test the
        // pointer as well as the result.
        ppEnum->Reset();
        if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;
        std::vector<ComPtr<IMoniker>> items;
        for (const auto& backend : DeviceBackends())
            for (const auto& d : backend->Enumerate()) items.push_back(ComPtr<IMoniker>(new CDeviceMoniker(backend, d)));
        if (items.empty()) return S_FALSE;
        *ppEnum = ComPtr<IEnumMoniker>(new CEnumDeviceMonikers(std::move(items)));
        return S_OK;
    }
};
} // namespace

} // namespace vokt::capture

HRESULT CreateSystemDeviceEnum(ComPtr<ICreateDevEnum>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<ICreateDevEnum>(new vokt::capture::CSystemDeviceEnum);
    return S_OK;
}
