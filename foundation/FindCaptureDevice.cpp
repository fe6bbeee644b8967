/*
 * Walks the system's video input devices, binding each in turn until one reports the wanted 64-bit
 * external ID, and hands back its filter.
 */
#include "foundation/FindCaptureDevice.h"

HRESULT FindCaptureDeviceByID(uint32_t idLow, uint32_t idHigh, ComPtr<IBaseFilter>* ppFilter)
{
    if (!ppFilter) return E_POINTER;
    ComPtr<ICreateDevEnum> devEnum;
    HRESULT hr = CreateSystemDeviceEnum(&devEnum);
    if (FAILED(hr)) return hr;
    ComPtr<IEnumMoniker> monikers;
    hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    // An empty category gives S_FALSE, a success code without an enumerator, so it becomes E_FAIL
    // here.
    if (hr != S_OK || !monikers) return FAILED(hr) ? hr : E_FAIL;
    HRESULT last = S_OK;
    ComPtr<IMoniker> moniker;
    ULONG got = 0;
    while (monikers->Next(1, &moniker, &got) == S_OK && got == 1) {
        ComPtr<IBaseFilter> filter;
        last = moniker->BindToObject(&filter);
        if (FAILED(last)) continue;
        auto device = filter.As<IAMExtDevice>();
        if (!device) {
            last = E_NOINTERFACE;
            continue;
        }
        std::vector<BYTE> id;
        last = device->get_ExternalDeviceID(&id);
        if (FAILED(last) || id.size() < 8) continue;
        auto word = [&](int at) {
            // Low byte first: 78 56 34 12 gives 0x12345678.
            return uint32_t(id[at]) | uint32_t(id[at + 1]) << 8 | uint32_t(id[at + 2]) << 16 | uint32_t(id[at + 3]) << 24;
        };
        if (word(0) == idLow && word(4) == idHigh) {
            *ppFilter = filter;
            return S_OK;
        }
    }
    // Only the last device tried decides the code: a readable ID that did not match leaves a
    // success in last, hence E_FAIL.
    return FAILED(last) ? last : E_FAIL;
}
