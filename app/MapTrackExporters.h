#pragma once
// The families' "Get Track" exporters, as the map window asks for them by graph kind.
#include "map/MapTrackExport.h"

#include <memory>

// 5 AVCHD, 6 program stream, 7 MP4/MOV; null for a family that has no GPX exporter.
std::unique_ptr<IMapTrackExporter> CreateFamilyTrackExporter(int kind);
