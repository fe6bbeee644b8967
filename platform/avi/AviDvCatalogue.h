#pragma once
// Catalogue entries of the AVI and DV multiplexing filters.
#include "platform/graph/FilterCatalogue.h"

// Registers "AVI Mux" (CLSID_AviDest), "DV Splitter" (CLSID_DVSplitter) and "DV Mux" (CLSID_DVMux).
void RegisterAviDvFilters(CFilterCatalogue& catalogue);
