// File > Properties of the main window.
#include "app/VOKTDlg.h"
#include "app/properties/FilePropertiesSheet.h"

void CVOKTDlg::OnProperties()
{
    // Without an open file the command does nothing.
    if (m_DVFile.m_file == kNoFile) return;
    RunFilePropertiesSheet(m_DVFile, m_graphKind, m_Settings.DateFormat, this);
}
