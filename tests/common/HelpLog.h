#pragma once
// The "help:" lines the help opener logs when it finds no page, collected by a message handler so that a
// test can see which topic a button or F1 asked for.
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vokt::test {

inline QStringList& HelpLines()
{
    static QStringList lines;
    return lines;
}

// A message handler (qInstallMessageHandler) that keeps the help lines and drops the rest.
inline void KeepHelpLines(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.startsWith("help:")) HelpLines() << text;
}

} // namespace vokt::test
