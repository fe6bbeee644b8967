// The renderer tests feed their graphs with the codec tests' sources: one program each, so the sources'
// code is built into this one too.
#include "tests/platform/codecs/FileStreamSource.cpp"
#include "tests/platform/codecs/MediaReader.cpp"
#include "tests/platform/codecs/PatternSource.cpp"
