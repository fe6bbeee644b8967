#pragma once
// The QuickSync probe through libmfx: which implementation (none, software, hardware) the machine offers.
#include <cstdint>

#include "platform/Types.h"

namespace vokt::codecs
{

// The three libmfx calls the probe makes, so the probe's branches can run without a GPU.
struct MfxCalls {
    // MFXInit(impl, version 1.1, &session): status, session handle through the pointer.
    int (*init)(int impl, uint16_t major, uint16_t minor, void **session) = nullptr;
    int (*queryImpl)(void *session, int *impl) = nullptr;
    int (*close)(void *session) = nullptr;
};

// libmfx's own calls (a library without them answers "not available").
MfxCalls SystemMfxCalls();

// One process-wide replacement of libmfx's calls, used by every probe that does not name its calls (the
// own decoders' answer and the options' probe), so tests can force each implementation kind. A call
// without init, queryImpl or close takes libmfx's own calls back.
void SetMfxCallsOverride(const MfxCalls &calls);
// The calls a probe makes now: the override when set, else libmfx's own.
MfxCalls CurrentMfxCalls();

// S_OK with the implementation written (1 = software, other values from MFXQueryIMPL), or E_FAIL with
// impl untouched. MFXInit asks for any implementation at API 1.1; partial acceleration means software.
// The first form uses CurrentMfxCalls().
HRESULT QueryMfxImplementation(uint32_t *impl);
HRESULT QueryMfxImplementation(const MfxCalls &calls, uint32_t *impl);

// " (unsupported)", " (software)" or " (hardware)" for the low byte of an implementation value.
const char *AccelerationSuffix(uint32_t impl);

} // namespace vokt::codecs
