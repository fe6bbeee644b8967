// Tools > Fix Aspect Ratio (MOD/MPEG-2 PS): a copy of the program stream with its picture shape signalled
// as 16:9 or 4:3. The fixer of the program-stream family is not part of this version yet, so the command
// says so before it asks anything.
#include "app/BurnInSetup.h"
#include "app/VOKTDlg.h"
#include "foundation/FileAccess.h"

QString AspectFixOutputName(const QString& openPath, bool wide)
{
    const QString suffix = wide ? QStringLiteral("-16x9") : QStringLiteral("-4x3");
    const qsizetype slash = std::max(openPath.lastIndexOf(QLatin1Char('/')), openPath.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = openPath.lastIndexOf(QLatin1Char('.'));
    // Without an extension the suffix simply ends the name.
    if (dot <= slash) return openPath + suffix;
    return openPath.left(dot) + suffix + openPath.mid(dot);
}

void CVOKTDlg::OnFixAspectRatio()
{
    if (m_graphKind != GraphKindMpeg2PS) return;
    ShowToolNotAvailable(this, QStringLiteral("Fix Aspect Ratio"), m_graphKind);
}
