#pragma once
// Answers the next modal file dialog the way a user would, from inside its event loop.
#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <functional>
#include <memory>

namespace vokt::test {

// Presses the dialog's accept button (the dialog checks the choice first).
inline void AcceptDialog(QFileDialog* d) { QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection); }

// Calls `act` with the next modal QFileDialog once it shows (it must accept or reject the dialog).
// Gives up after about five seconds, so a dialog that never comes leaves nothing behind.
inline void AnswerNextFileDialog(std::function<void(QFileDialog*)> act)
{
    auto* timer = new QTimer(qApp);
    auto tries = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, act] {
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dlg && ++*tries < 500) return;
        timer->stop();
        timer->deleteLater();
        if (dlg) act(dlg);
    });
    timer->start();
}

// Chooses the file (a full path) in the next file dialog.
inline void ChooseInNextFileDialog(const QString& path)
{
    AnswerNextFileDialog([path](QFileDialog* d) {
        d->selectFile(path);
        AcceptDialog(d);
    });
}

} // namespace vokt::test
