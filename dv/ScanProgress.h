#pragma once
// What the frame scan needs of a progress display: the percentage, a chance to pump the user
// interface, and the cancel flag. The application's progress window implements it; the file model
// does not depend on the application layer.
#include <cstdint>

class IScanProgress {
public:
    virtual ~IScanProgress() = default;
    // Shows a position (percent); returns the previous position.
    virtual int32_t SetPos(int32_t position) = 0;
    // Lets the user interface run and see a cancel.
    virtual void PumpMessages() = 0;
    // True after the user cancelled.
    virtual bool IsCancelled() const = 0;
};
