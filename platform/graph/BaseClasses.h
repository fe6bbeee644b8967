#pragma once
// Everything a filter of the program derives from, in one include.
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/BaseRenderer.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"
#include "platform/graph/MediaType.h"
#include "platform/graph/OutputQueue.h"
#include "platform/graph/PosPassThru.h"
#include "platform/graph/SourceFilter.h"
#include "platform/graph/SourceSeeking.h"
#include "platform/graph/TransInPlaceFilter.h"
#include "platform/graph/TransformFilter.h"
