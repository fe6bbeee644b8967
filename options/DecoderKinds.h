#pragma once
// The five kinds of decoder the user chooses (MPEG-2 video, AVC/H.264 video, MPEG-4 Part 2 video, AC-3
// audio, AAC audio): what each kind's test offers a decoder, what it asks back, the decoders it never
// lists, and the texts of its selection dialog.
#include <QString>

#include <vector>

#include "platform/Guid.h"
#include "platform/Types.h"

enum class DecoderKind { Mpeg2, Avc, Mpeg4, Ac3, Aac };

// What a passing decoder must offer on its output for the test type.
enum class DecoderOutputCheck { Video1080, Video720, Audio };

struct DecoderKindInfo {
    DecoderKind kind;
    // The input pair the filter mapper is asked for.
    GUID majorType;
    GUID subtype;
    DecoderOutputCheck outputCheck;
    // The program's own QuickSync decoder listed first (GUID_NULL: none).
    CLSID builtInClsid;
    QString builtInName;
    // Installed decoders never offered, whatever their test gives.
    std::vector<CLSID> rejectList;
    // Decoders created by class id are created once more after "class not registered".
    bool retryClassNotRegistered;
    // "Properties" is switched off when the selected decoder cannot be created.
    bool disablePropertiesOnCreateFailure;
    // The category a media object is hosted under in the DMO wrapper.
    GUID dmoCategory;

    // The dialog: template id, size in dialog units and texts.
    int dialogId;
    int widthUnits, heightUnits;
    QString caption;
    QString oneLineText;
    QString longText;
    QString helpTopic;
    QString scanFailureText;
    QString emptyListText;
    // The empty-list box carries a Help button for this topic (0: a plain box).
    DWORD emptyListHelpContext;
    QString removalText;

    bool HasBuiltIn() const { return !builtInClsid.IsNull(); }
    bool IsRejected(REFCLSID clsid) const;
};

const DecoderKindInfo &GetDecoderKindInfo(DecoderKind kind);

// The test sources' class id (the same for every kind; never registered).
inline constexpr CLSID CLSID_DecoderTestSource =
    MakeGuid(0x3EF078A4, 0xEB4B, 0x11DF, 0x91, 0xDC, 0xBE, 0x14, 0xDF, 0xD7, 0x20, 0x85);
