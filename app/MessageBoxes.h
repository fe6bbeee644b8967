// The main window's plain information and error boxes, one definition for every file that shows them.
#pragma once

#include <QString>

#include "platform/MessageBoxService.h"

class QWidget;

inline void InfoBox(QWidget* owner, const QString& text)
{
    CMessageBoxService::Show(owner, text, QString(), MB_OK | MB_ICONINFORMATION);
}

inline void ErrorBox(QWidget* owner, const QString& text, const QString& caption = QStringLiteral("Error!"))
{
    CMessageBoxService::Show(owner, text, caption, MB_OK | MB_ICONERROR);
}
