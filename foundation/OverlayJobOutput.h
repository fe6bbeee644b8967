#pragma once
// The output of the HDV and program-stream overlay jobs: an AVI, uncompressed or through a compressor that
// must keep the alpha channel.
#include <QString>

#include "foundation/BurnInOutput.h"

BurnInOutputSettings OverlayOutputSettings(const QString& output, const QString& compressorName, bool includeAudio);
// The texts in which their failures differ from a burn-in's.
BurnInOutputTexts OverlayOutputTexts();
