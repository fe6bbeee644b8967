#pragma once
// The dialog the user pastes the map-service access token into: a multi-line box that shows the token as
// pasted (scrolling sideways), so the user can check it is exactly right before it is stored enciphered.
#include <QDialog>
#include <QString>
#include <QTextEdit>

class QLabel;
class QPushButton;

class CSetMapToken : public QDialog
{
    Q_OBJECT
public:
    explicit CSetMapToken(QWidget *parent = nullptr);
    QString GetToken() const { return m_token; }

    void OnPaste();
    void OnOK();
    bool OnHelpInfo();
    void OnCommandHelp();

    QTextEdit *Edit() const { return m_edit; }

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void OnInitDialog();

    QLabel *m_comment = nullptr; // 1297
    QTextEdit *m_edit = nullptr; // 1167
    QPushButton *m_ok = nullptr; // 1
    QString m_token;
};

// Runs the dialog and, after OK, stores the token (the store's messages included).
class CProfileStore;
void SetMapTokenFromDialog(QWidget *owner, CProfileStore &profile);
