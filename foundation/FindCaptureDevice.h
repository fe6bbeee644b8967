#pragma once
// Finds the DV capture device whose external device id (first 8 bytes, little-endian) is the given one.
#include <cstdint>

#include "platform/capture/CaptureInterfaces.h"

// S_OK with the device's filter; E_FAIL when no device matches or the category is empty; otherwise the
// failure of the last step tried.
HRESULT FindCaptureDeviceByID(uint32_t idLow, uint32_t idHigh, ComPtr<IBaseFilter>* ppFilter);
