#pragma once
// The dialog the user pastes the map-service access token into. The box starts empty and never shows
// what it holds: the token is a secret.
#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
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

    QLineEdit *Edit() const { return m_edit; }

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void OnInitDialog();

    QLabel *m_comment = nullptr; // 1297
    QLineEdit *m_edit = nullptr; // 1167
    QPushButton *m_ok = nullptr; // 1
    QString m_token;
};

// Runs the dialog and, after OK, stores the token (the store's messages included).
class CProfileStore;
void SetMapTokenFromDialog(QWidget *owner, CProfileStore &profile);
