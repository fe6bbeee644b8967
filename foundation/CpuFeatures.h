#pragma once
// What the processor offers that the colour conversion of the burn-in graphs needs.

// MMX and SSE as the processor reports them (both false where the processor cannot be asked).
void DetectCpuMmxSse(bool* mmx, bool* sse);
