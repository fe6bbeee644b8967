#pragma once
// Properties of an HDV transport stream (1080 and 720 lines).
#include "app/properties/FilePropPage.h"
#include "foundation/FileAccess.h"

class CFilePropM2T : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropM2T(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("General"), parent) {}
    props::PropRows ReadRows() override;

    FileHandle m_hFile = nullptr; // inputs
    int m_graphKind = 0;
};
