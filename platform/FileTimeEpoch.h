// FILETIME counts 100 ns units from 1601; this many of them lie before 1970.
#pragma once

#include <cstdint>

inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
