#pragma once
// The drawing filter of a burn-in or transparent overlay is the last one that sees every picture on its way
// to the output. A run whose stream ends before it handed on a single picture has failed, whatever the
// decoder or the source made of the input: the filter raises the error abort with VOKT_E_NO_FRAMES and keeps
// the end of the stream from its output, so no multiplexer or writer finishes the file and it never takes
// its name. A picture that failed on the way (a full disk) has its own failure, which ends the run as
// before. Streaming thread; the count starts again with each run.
#include <atomic>
#include <cstdint>

#include "foundation/ErrorTexts.h"
#include "platform/graph/TransformFilter.h"

template <class Base>
class CPictureOutputFilter : public Base {
public:
    using Base::Base;

    HRESULT StartStreaming() override
    {
        m_handedOn.store(0, std::memory_order_relaxed);
        m_failed.store(false, std::memory_order_relaxed);
        return Base::StartStreaming();
    }
    HRESULT Receive(IMediaSample* sample) override
    {
        const HRESULT hr = Base::Receive(sample);
        if (hr == S_OK && !this->m_bSampleSkipped) m_handedOn.fetch_add(1, std::memory_order_relaxed);
        if (FAILED(hr)) m_failed.store(true, std::memory_order_relaxed);
        return hr;
    }
    HRESULT EndOfStream() override
    {
        if (m_handedOn.load(std::memory_order_relaxed) == 0 && !m_failed.load(std::memory_order_relaxed)) {
            this->NotifyEvent(EC_ERRORABORT, VOKT_E_NO_FRAMES, 0);
            return S_OK;
        }
        return Base::EndOfStream();
    }

private:
    std::atomic<int64_t> m_handedOn{0};
    std::atomic<bool> m_failed{false};
};
