#pragma once
// A worker thread's question to the user: the call runs on the user-interface thread while the worker waits
// for its answer, and is given up when the worker's dialog no longer wants it.
#include <functional>
#include <optional>

// Runs `show` on the user-interface thread and returns its answer. Nothing (no call, or the answer no longer
// awaited) once `gone` is true: before the call was made, when it comes to run, or while it is awaited.
// Only for threads other than the user-interface thread.
std::optional<int> CallOnUiThread(std::function<int()> show, std::function<bool()> gone);
