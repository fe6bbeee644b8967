/*
 * Lets the user paste the access token, cleans it of white space and hands it on to be stored. The
 * constructor builds the controls and wires the buttons to the handlers; OK copies the cleaned
 * text into m_token, which the caller reads after exec() returns Accepted. The dialog does not
 * judge the token: StoreMapToken checks its length once the dialog has closed.
 */
#include "map/SetMapToken.h"

#include "foundation/ErrorTexts.h"
#include "map/MapToken.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

namespace
{
const QString kHelpTopic = QStringLiteral("Options_Display_Map.htm");
}

CSetMapToken::CSetMapToken(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Enter your Mapbox Access Token"));
    m_comment = new QLabel(QStringLiteral("Comment"), this);
    m_comment->setObjectName(QStringLiteral("1297"));
    m_comment->setWordWrap(true);
    m_edit = new QTextEdit(this);
    m_edit->setObjectName(QStringLiteral("1167"));
    m_edit->setAccessibleName(QStringLiteral("Mapbox Access Token"));
    // Plain text on one long line that scrolls sideways; Return starts a new line (OK strips line breaks).
    m_edit->setAcceptRichText(false);
    m_edit->setLineWrapMode(QTextEdit::NoWrap);
    m_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the buttons instead of putting a tab into the token.
    m_edit->setTabChangesFocus(true);
    m_edit->setMinimumWidth(360);
    const int lines = 3;
    // Adds up what surrounds the three lines, including the scroll bar, which is always shown and
    // takes its height from inside the box. With a spacing of 17, a frame of 1, a margin of 4 and
    // a bar of 14, that is 51 + 2 + 8 + 14 = 75.
    m_edit->setFixedHeight(m_edit->fontMetrics().lineSpacing() * lines + 2 * m_edit->frameWidth() +
                           int(m_edit->document()->documentMargin() * 2) +
                           m_edit->horizontalScrollBar()->sizeHint().height());

    auto *paste = new QPushButton(QStringLiteral("Paste"), this);
    paste->setObjectName(QStringLiteral("3"));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("1"));
    m_ok->setDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("2"));
    auto *help = new QPushButton(QStringLiteral("Help"), this);
    help->setObjectName(QStringLiteral("9"));

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(paste);
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_comment);
    layout->addWidget(m_edit);
    layout->addLayout(buttons);

    connect(paste, &QPushButton::clicked, this, [this] { OnPaste(); });
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(help, &QPushButton::clicked, this, [this] { OnCommandHelp(); });
    // Comes last because it writes to the label created above.
    OnInitDialog();
}

void CSetMapToken::OnInitDialog()
{
    m_comment->setText(QStringLiteral(
        "Click the Paste button to paste your Mapbox Access Token into the box below. Your token will be used to "
        "display map images in the Display Map add-on. Please ensure that the token is exactly correct - an invalid "
        "token will result in 'pink' error tiles being displayed on the map."));
}

void CSetMapToken::OnPaste()
{
    // The clipboard replaces the whole content, line breaks and all: a token broken over lines stays whole.
    const QString clip = QApplication::clipboard()->text();
    // A clipboard without text leaves the present content alone.
    if (clip.isEmpty())
        return;
    // With everything selected, the insertion replaces the old text rather than adding to it.
    m_edit->selectAll();
    m_edit->insertPlainText(clip);
    m_edit->ensureCursorVisible();
}

void CSetMapToken::OnOK()
{
    QString text = m_edit->toPlainText();
    // Removes these characters wherever they stand, not just at the ends, so a token broken over
    // two lines is joined: "ab", line break, "cd " gives "abcd".
    for (QChar c : {QChar(u' '), QChar(u'\r'), QChar(u'\n'), QChar(u'\t')})
        text.remove(c);
    m_token = text;
    done(QDialog::Accepted);
}

bool CSetMapToken::OnHelpInfo()
{
    ShowHelpTopic(kHelpTopic, this);
    return true;
}

void CSetMapToken::OnCommandHelp()
{
    ShowHelpTopic(kHelpTopic, this);
}

void CSetMapToken::keyPressEvent(QKeyEvent *e)
{
    if (e->key() == Qt::Key_F1) {
        OnHelpInfo();
        return;
    }
    // Return arrives here only if the focused control did not use it; the edit box takes it as a
    // line break.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        OnOK();
        return;
    }
    QDialog::keyPressEvent(e);
}

void SetMapTokenFromDialog(QWidget *owner, CProfileStore &profile)
{
    CSetMapToken dlg(owner);
    if (dlg.exec() != QDialog::Accepted)
        return;
    // The result is not needed, since StoreMapToken has told the user. A token of the wrong length
    // is not offered for correction; the dialog has to be opened again.
    StoreMapToken(dlg.GetToken(), owner, profile);
}
