#pragma once
// The pass-through filter of a job that keeps the camera records of one pin in the job's metadata store,
// where the job's drawing filter finds the record of each decoded frame. A family's grabber adds the type
// it takes and how a sample becomes a record; the samples pass on unchanged.
#include "foundation/MetaStore.h"
#include "platform/graph/TransInPlaceFilter.h"

class CStoreGrabber : public CTransInPlaceFilter {
public:
    CStoreGrabber(const char* objectName, REFCLSID clsid, HRESULT* phr)
        : CTransInPlaceFilter(objectName, nullptr, clsid, phr, true)
    {
    }

    // The job's store; not owned. Set before the graph runs.
    void SetStore(CMetaStore* store) { m_store = store; }
    CMetaStore* Store() const { return m_store; }

    // Tells the store no more records come, so the layer stops waiting for them.
    HRESULT EndOfStream() override
    {
        if (m_store) m_store->NoteFeedEnd();
        return CTransInPlaceFilter::EndOfStream();
    }

protected:
    // A store that was never set takes nothing rather than crash the streaming thread.
    CMetaStore* m_store = nullptr;
};
