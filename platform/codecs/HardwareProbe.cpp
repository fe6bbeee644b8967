/*
 * Asks libmfx which implementation it offers and words the answer. The probe works through a table
 * of three calls, either libmfx's own or the process-wide override, and follows one path: open a
 * session, query it, close it.
 */
#include "platform/codecs/HardwareProbe.h"

#include <mutex>

#if __has_include(<mfxsession.h>)
#include <mfxsession.h>
#define VOKT_HAVE_MFX 1
#endif

namespace vokt::codecs
{

namespace
{

constexpr int kMfxErrNone = 0;
constexpr int kMfxWrnPartialAcceleration = 4;
constexpr int kMfxImplAutoAny = 3;

#ifdef VOKT_HAVE_MFX
int SysInit(int impl, uint16_t major, uint16_t minor, void **session)
{
    mfxVersion v{};
    v.Major = major;
    v.Minor = minor;
    mfxSession s = nullptr;
    mfxStatus st = MFXInit(static_cast<mfxIMPL>(impl), &v, &s);
    *session = s;
    return st;
}
int SysQuery(void *session, int *impl)
{
    mfxIMPL i = 0;
    mfxStatus st = MFXQueryIMPL(static_cast<mfxSession>(session), &i);
    *impl = static_cast<int>(i);
    return st;
}
int SysClose(void *session)
{
    return MFXClose(static_cast<mfxSession>(session));
}
#endif

std::mutex g_overrideLock;
MfxCalls g_override; // guarded by g_overrideLock

} // namespace

void SetMfxCallsOverride(const MfxCalls &calls)
{
    std::lock_guard lk(g_overrideLock);
    g_override = calls;
}

MfxCalls CurrentMfxCalls()
{
    {
        // An override counts only when all three calls are set, so its session never reaches
        // libmfx's functions. The caller gets a copy and probes without the lock.
        std::lock_guard lk(g_overrideLock);
        if (g_override.init && g_override.queryImpl && g_override.close)
            return g_override;
    }
    return SystemMfxCalls();
}

MfxCalls SystemMfxCalls()
{
    // Built without the libmfx header, the table stays null and the probe answers E_FAIL.
    MfxCalls c;
#ifdef VOKT_HAVE_MFX
    c.init = SysInit;
    c.queryImpl = SysQuery;
    c.close = SysClose;
#endif
    return c;
}

HRESULT QueryMfxImplementation(const MfxCalls &calls, uint32_t *impl)
{
    if (!calls.init || !calls.queryImpl || !calls.close)
        return E_FAIL;
    void *session = nullptr;
    int st = calls.init(kMfxImplAutoAny, 1, 1, &session);
    int value = 0;
    // Partial acceleration is a warning, not an error: a status of 4 from init gives 1 (software)
    // without a query, and the result is S_OK.
    if (st == kMfxWrnPartialAcceleration) {
        value = 1;
    } else if (st == kMfxErrNone) {
        int reported = 0;
        st = calls.queryImpl(session, &reported);
        if (st == kMfxWrnPartialAcceleration) {
            value = 1;
        } else {
            // Also taken when the query fails, but the status check below then returns before it
            // is written out.
            value = reported;
        }
    }
    // Closed in every case, also when MFXInit failed and the handle is empty.
    calls.close(session);
    if (st != kMfxErrNone && st != kMfxWrnPartialAcceleration)
        return E_FAIL;
    *impl = static_cast<uint32_t>(value);
    return S_OK;
}

HRESULT QueryMfxImplementation(uint32_t *impl)
{
    return QueryMfxImplementation(CurrentMfxCalls(), impl);
}

const char *AccelerationSuffix(uint32_t impl)
{
    // Only the low byte tells the kind, the higher bits being masked off: 0x0302 gives 2,
    // hardware.
    switch (impl & 0xFF) {
    case 0:
        return " (unsupported)";
    case 1:
        return " (software)";
    default:
        return " (hardware)";
    }
}

} // namespace vokt::codecs
