#include "app/ProcessGlobals.h"

QString& CaptureReelName()
{
    static QString s;
    return s;
}

QString& CurrentReelName()
{
    static QString s;
    return s;
}

QString& SplitReelName()
{
    static QString s;
    return s;
}
