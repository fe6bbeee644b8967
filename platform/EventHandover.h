#pragma once
// Qt's event queue orders a poster's writes before the receiver's handling with locks the thread
// sanitizer cannot see. Window messages say so themselves when they are handled; an application-wide
// event filter sees every event before its target does, so it calls this first. Nothing in other builds.
class QEvent;
void TakeOverPostedEvent(const QEvent* e);
