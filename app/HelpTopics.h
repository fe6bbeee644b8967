// Help topics that messages of several main-window files point to.
#pragma once

#include "platform/Types.h"

inline constexpr DWORD kMetadataSourcesTopic = 1005;
inline constexpr DWORD kAudioDecodersTopic = 1006;
inline constexpr DWORD kVideoDecodersTopic = 1007;
