// The MPEG-2 PS family's burn-in set-up. Its burn-in job is not part of this version yet, so the commands
// say so before they ask anything.
#include "app/BurnInSetup.h"
#include "app/VOKTDlg.h"

bool CVOKTDlg::StartBurnInPS(const BurnInRequest*)
{
    ShowToolNotAvailable(this, QStringLiteral("Burn-in"), m_graphKind);
    return false;
}
