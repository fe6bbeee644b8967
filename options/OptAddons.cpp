/*
 * Shows the two add-on pages and changes the stored map token directly from the button handlers,
 * without waiting for the sheet's OK. Setting a token passes through ShowMapDisclaimer first:
 * agreement leads to RunMapTokenSetter, while refusal deletes the token already stored. Clearing
 * uses the same DeleteToken helper but reports the outcome to the user. Both handlers work on
 * m_profile, which has to be set before the buttons can have an effect.
 */
#include "options/OptAddons.h"

#include <QLabel>
#include <QPushButton>

#include "options/OptionHooks.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

namespace
{
enum : int {
    IDC_COMMENT = 1294,
    IDC_SET_TOKEN = 1168,
    IDC_CLEAR_TOKENS = 1296,
};
constexpr DWORD kDisplayMapTopic = 1008;
const QString kTokenValue = QStringLiteral("AoM");
const QString kOptions = QStringLiteral("Options");

// Deletes the stored token; true when none is stored afterwards (on disk too).
bool DeleteToken(CProfileStore *profile)
{
    // Without a store nothing can be confirmed as deleted, so this counts as failure.
    if (!profile)
        return false;
    // A missing value is already the wanted state, so success is returned without writing the
    // settings.
    if (profile->GetValueType(kOptions, kTokenValue) == ProfileValueType::None)
        return true;
    profile->DeleteValue(kOptions, kTokenValue);
    // Success needs both a completed write and a second look that finds no value. If Flush fails,
    // the second look is skipped and the result is false.
    return profile->Flush() && profile->GetValueType(kOptions, kTokenValue) == ProfileValueType::None;
}

} // namespace

COptAddons::COptAddons() : CPropertyPage(229, QStringLiteral("Add-ons"), QSize(279, 80), QString()) {}

void COptAddons::BuildControls()
{
    AddLabel(0, QStringLiteral("Option pages in this section are used for settings of Add-ons"), QRect(7, 7, 265, 20));
}

bool COptAddons::OnInitDialog()
{
    m_bCreated = true;
    return true;
}

COptAddonsDisplayMap::COptAddonsDisplayMap()
    : CPropertyPage(230, QStringLiteral("Add-ons::Display Map"), QSize(279, 150),
                    QStringLiteral("Options_Display_Map.htm"))
{
}

void COptAddonsDisplayMap::BuildControls()
{
    AddLabel(IDC_COMMENT, QStringLiteral("Comment"), QRect(7, 7, 265, 90));
    AddButton(IDC_SET_TOKEN, QStringLiteral("Set Mapbox Access Token"), QRect(7, 104, 120, 14));
    AddButton(IDC_CLEAR_TOKENS, QStringLiteral("Clear Tokens"), QRect(135, 104, 80, 14));
    connect(ItemAs<QPushButton>(IDC_SET_TOKEN), &QPushButton::clicked, this, [this] { OnSetToken(); });
    connect(ItemAs<QPushButton>(IDC_CLEAR_TOKENS), &QPushButton::clicked, this, [this] { OnClearTokens(); });
}

bool COptAddonsDisplayMap::OnInitDialog()
{
    m_bCreated = true;
    // Replaces the placeholder text that BuildControls gave the label.
    ItemAs<QLabel>(IDC_COMMENT)
        ->setText(QStringLiteral("To use the Display Map add-on, you must have created your own account with Mapbox "
                                 "at their web site https://www.mapbox.com. The account provides you with your own "
                                 "Mapbox Public Access Token. To configure Display Map to use your Access Token, "
                                 "click the \"Set Mapbox Access Token\" button below. Display Map will not work "
                                 "until you have entered your Access Token here.\n\nYou can also click the \"Clear "
                                 "Tokens\" button to remove any previously stored access tokens."));
    return true;
}

int ShowMapDisclaimer(QWidget *owner)
{
    MessageBoxRequest r;
    r.parent = owner;
    r.caption = QStringLiteral("Disclaimer");
    // The second button is the default, so pressing Enter straight away does not count as
    // agreement.
    r.type = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_HELP;
    r.helpTopic = kDisplayMapTopic;
    // Only the captions change. Callers still compare the result with IDYES and IDNO.
    r.buttonTexts = {{IDYES, QStringLiteral("Agree")}, {IDNO, QStringLiteral("Disagree")}};
    r.text = QStringLiteral(
        "Disclaimer: We are not responsible for any fees which you may be charged by Mapbox for map images that are "
        "displayed in VOKT Pro. When you sign up for a Mapbox account, the contract is between Mapbox and yourself, "
        "and you alone are responsible for complying with their terms and conditions and the payment of any fees to "
        "them. Before you decide whether to set up a Mapbox account, be sure to check their Terms and Conditions on "
        "their web site, and details of what fees you are charged if you exceed your free quota. For further "
        "details, click the Help button below.\n\nClick the Agree button only if you undestand and agree with the "
        "above disclaimer.");
    return CMessageBoxService::Show(r);
}

void COptAddonsDisplayMap::OnSetToken()
{
    // Only IDYES counts as consent. Any other result takes the refusal path and removes the token.
    if (ShowMapDisclaimer(this) != IDYES) {
        // Disagree: any stored token goes, without a message.
        DeleteToken(m_profile);
        return;
    }
    // With no store set, agreeing has no further effect.
    if (m_profile)
        RunMapTokenSetter(this, *m_profile);
}

void COptAddonsDisplayMap::OnClearTokens()
{
    // A click with no token stored also ends in the success message, because DeleteToken treats
    // that as done. A missing store leads to the error message.
    if (!DeleteToken(m_profile)) {
        CMessageBoxService::Show(this,
                                 QStringLiteral("The Access Tokens could not be cleared: the settings file could not "
                                                "be written."),
                                 QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        return;
    }
    CMessageBoxService::Show(this, QStringLiteral("The Access Tokens have been cleared."),
                             QStringLiteral("Tokens Cleared"), MB_OK | MB_ICONINFORMATION);
}
