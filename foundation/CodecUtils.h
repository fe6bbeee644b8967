#pragma once
// Finding and creating codec filters that are not part of the program (the catalogue's decoders and
// compressors, and the program's own QuickSync decoders), the QuickSync probe, a filter's settings dialogs
// shown so that a faulty one cannot bring the program down, and two small helpers of the options pages.
// All of it runs on the user-interface thread.
#include <QString>

#include <vector>

#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/graph/GraphInterfaces.h"

class QComboBox;
class QWidget;

// ---- Settings dialogs a filter can offer ---------------------------------------------------------

// One page of a filter's settings, shown as a tab of the property frame.
struct IPropertyPage : public virtual IUnknown {
    // The tab's title.
    virtual HRESULT GetPageInfo(QString* title) = 0;
    // The objects the page edits (the filter), before Activate.
    virtual HRESULT SetObjects(const std::vector<ComPtr<IUnknown>>& objects) = 0;
    // Builds the page's widget as a child of `parent` and hands it back (null: an empty tab).
    virtual HRESULT Activate(QWidget* parent, QWidget** content) = 0;
    // The frame is closing; the widget goes with it.
    virtual HRESULT Deactivate() = 0;
    // S_OK when the page holds changes not applied yet, S_FALSE otherwise.
    virtual HRESULT IsPageDirty() = 0;
    // Writes the page's changes to its objects; a failure keeps the frame open.
    virtual HRESULT Apply() = 0;
};

// A filter with settings pages.
struct ISpecifyPropertyPages : public virtual IUnknown {
    virtual HRESULT GetPages(std::vector<ComPtr<IPropertyPage>>* pages) = 0;
};

// The dialogs of a compressor that has no pages.
constexpr int VfwCompressDialog_Config = 0x01;
constexpr int VfwCompressDialog_About = 0x02;
constexpr int VfwCompressDialog_QueryConfig = 0x04;
constexpr int VfwCompressDialog_QueryAbout = 0x08;

struct IAMVfwCompressDialogs : public virtual IUnknown {
    // Shows the dialog (modal, owned by parent) and answers its result; the query values answer S_OK
    // when the dialog exists and S_FALSE when it does not.
    virtual HRESULT ShowDialog(int dialog, QWidget* parent) = 0;
};

// ---- The functions ------------------------------------------------------------------------------

// Creates one of the program's own QuickSync decoders (MPEG-2 or AVC) by class id, without registration.
// E_FAIL for any other id; HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the decoder is not built into this
// program; otherwise the creation's result. On success `filter` holds the new filter (what it held before
// is released); on failure it is left as it was.
HRESULT CreateOwnCodecFilter(REFCLSID clsid, ComPtr<IBaseFilter>& filter);

// The QuickSync implementation libmfx offers: S_OK with the value written (low byte 0 none, 1 software,
// anything else hardware), or E_FAIL with `impl` untouched.
HRESULT QueryQuickSyncImpl(DWORD* impl);

// The video compressor whose friendly name equals `name` exactly (case-sensitive), created into *filter
// when filter is given. False when none matches or it cannot be created.
bool FindVideoCompressorByName(const QString& name, ComPtr<IBaseFilter>* filter = nullptr);

// Shows the filter's settings pages in a modal property frame, or else its compressor configuration
// dialog. E_POINTER for no filter, E_NOINTERFACE when it has neither. A fault inside the filter's pages or
// dialog (an exception or an abort) ends the frame and comes back as E_FAIL, or as the value of a thrown
// result code.
HRESULT ShowFilterProperties(QWidget* parent, IBaseFilter* filter);

// True when ShowFilterProperties has something to show for the filter.
bool HasFilterProperties(IBaseFilter* filter, QWidget* parent);

// The default value of "CLSID\{class id}" under the classes root: the friendly name of a filter the
// catalogue holds. Any other key is not found (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)); `text` is only
// written on success.
HRESULT ReadClassesRootDefault(const QString& subkey, QString& text);

// Selects the first item whose item data (as a 32-bit value) equals `data` and returns its index; -1 and no
// change of the selection when none does.
int SelectComboItemByData(QComboBox* combo, DWORD data);
