#pragma once
// A chosen decoder: its class identifier (all zero when none) and its display name ("Not selected").
#include <QString>

#include "platform/Guid.h"

inline const QString kNotSelected = QStringLiteral("Not selected");

struct CodecChoice {
    GUID clsid = GUID_NULL;
    QString name = kNotSelected;

    bool IsSelected() const { return !clsid.IsNull(); }
    void Clear()
    {
        clsid = GUID_NULL;
        name = kNotSelected;
    }
    bool operator==(const CodecChoice &) const = default;
};
