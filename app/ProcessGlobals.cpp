/*
 * Holds one string for the whole run, built on first call.
 */
#include "app/ProcessGlobals.h"

QString& CaptureReelName()
{
    static QString s;
    return s;
}
