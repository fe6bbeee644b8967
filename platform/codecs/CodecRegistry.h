#pragma once
// The codec layer's catalogue entries, gathered from its parts.
#include <vector>

#include "platform/graph/FilterCatalogue.h"

namespace vokt::codecs
{

// Every entry the codec layer publishes (RegisterCodecFilters puts them into the catalogue).
std::vector<FilterCatalogueEntry> CodecCatalogueEntries();

// Parts of the list, each next to the filters it names.
void AppendConverterEntries(std::vector<FilterCatalogueEntry> &e);
void AppendRendererEntries(std::vector<FilterCatalogueEntry> &e);
void AppendEncoderEntries(std::vector<FilterCatalogueEntry> &e);

} // namespace vokt::codecs
