#pragma once
// DV devices on the FireWire bus (libraw1394, libavc1394, libiec61883): AV/C tape recorders and
// camcorders, the node GUID as device id, DV reception over IEC 61883, bus resets as arrival and
// removal. A machine without a FireWire port lists nothing.
#include <memory>

#include "platform/capture/DeviceBackend.h"

namespace vokt::capture {

std::shared_ptr<IDeviceBackend> CreateFireWireBackend();

} // namespace vokt::capture
