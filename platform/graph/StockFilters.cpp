#include "platform/graph/FilterCatalogue.h"

void RegisterStockFilters(CFilterCatalogue&)
{
}
