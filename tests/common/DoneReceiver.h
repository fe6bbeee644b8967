#pragma once
// Collects a worker's completion messages (posted as kMsg) and waits for the first.
#include <QEvent>
#include <QObject>
#include <vector>

#include "platform/WindowMessages.h"
#include "tests/common/Waiting.h"

namespace vokt::test
{

template <UINT kMsg>
class CDoneReceiver : public QObject, public CMessageTarget
{
public:
    CDoneReceiver() : CMessageTarget(this) {}
    bool event(QEvent *e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<WPARAM> done;

    bool WaitForDone(int ms)
    {
        return ProcessEventsUntil([&] { return !done.empty(); }, ms);
    }

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM) override
    {
        if (msg == kMsg)
            done.push_back(wParam);
        return 0;
    }
};

} // namespace vokt::test
