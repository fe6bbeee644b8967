#pragma once
// Named properties handed to a filter: the property bag the AVI Mux loads its RIFF "INFO" entries
// from ("INFO/xxxx" names a chunk of tag xxxx with the text value), and the faces that carry it.
#include <QString>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"

// The value kinds the program's properties use.
enum VARENUM : uint16_t { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8, VT_BOOL = 11, VT_UI4 = 19 };

// A property value: its kind and the one field that kind uses.
struct VARIANT {
    uint16_t vt = VT_EMPTY;
    QString bstrVal;
    int32_t lVal = 0;
    uint32_t ulVal = 0;
    bool boolVal = false;
};

struct IErrorLog;

struct IPropertyBag : public virtual IUnknown {
    // E_INVALIDARG for an unknown name.
    virtual HRESULT Read(const QString& name, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
    virtual HRESULT Write(const QString& name, const VARIANT* pVar) = 0;
};

struct IMediaPropertyBag : public IPropertyBag {
    // The property at index i, in the order written; E_INVALIDARG past the last.
    virtual HRESULT EnumProperty(ULONG i, QString* pName, VARIANT* pVar) = 0;
};

struct IPersistMediaPropertyBag : public virtual IUnknown {
    virtual HRESULT InitNew() = 0;
    // Takes the properties the object understands from the bag.
    virtual HRESULT Load(IMediaPropertyBag* pPropBag, IErrorLog* pErrorLog) = 0;
    // Writes the object's properties into the bag.
    virtual HRESULT Save(IMediaPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) = 0;
};

inline constexpr CLSID CLSID_MediaPropertyBag =
    MakeGuid(0xCDBD8D00, 0xC193, 0x11D0, 0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);

// The stock property bag: properties in the order written; writing a name again replaces its value.
class CMediaPropertyBag : public CRefCounted, public IMediaPropertyBag {
public:
    CMediaPropertyBag() = default;
    HRESULT Read(const QString& name, VARIANT* pVar, IErrorLog* pErrorLog) override;
    HRESULT Write(const QString& name, const VARIANT* pVar) override;
    HRESULT EnumProperty(ULONG i, QString* pName, VARIANT* pVar) override;

private:
    std::mutex m_lock;
    std::vector<std::pair<QString, VARIANT>> m_props; // guarded by m_lock
};

// Creates a media property bag (the stand-in of creating one by its class id).
HRESULT CreateMediaPropertyBag(ComPtr<IMediaPropertyBag>* ppBag);
