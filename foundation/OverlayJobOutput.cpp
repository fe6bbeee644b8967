/*
 * Fills in the output settings and failure texts by which an overlay job differs from a burn-in;
 * fields not set here keep their defaults.
 */
#include "foundation/OverlayJobOutput.h"

BurnInOutputSettings OverlayOutputSettings(const QString& output, const QString& compressorName, bool includeAudio)
{
    BurnInOutputSettings s;
    s.outputType = kBurnAvi;
    s.outputPath = output;
    s.compressorName = compressorName;
    s.includeAudio = includeAudio;
    return s;
}

BurnInOutputTexts OverlayOutputTexts()
{
    BurnInOutputTexts texts;
    texts.compressorToMux = QStringLiteral("Could not connect compressor to AVI mux");
    // The %1 stays unfilled here and stands for the compressor's name.
    texts.compressorRefuses = QStringLiteral(
        "Your selected AVI Compressor does not support the alpha channel that is necessary for creating "
        "transparent metadata frames:\r\n\r\nName:\t%1\r\n\r\nPlease select another \"AVI Compressor\" in the "
        "Tools>Options>Burn-in>Output menu.");
    return texts;
}
