#pragma once
// The "Add-ons" section page and its "Display Map" page, where the user sets or clears the map service's
// access token. The Display Map page acts on the stored token at once, whatever the sheet ends with.
#include "options/PropertyPage.h"

class CProfileStore;

class COptAddons : public CPropertyPage
{
    Q_OBJECT
public:
    COptAddons();
    bool OnInitDialog() override;
    // Accepted; no topic opens.
    bool OnCommandHelp() override { return true; }

protected:
    void BuildControls() override;
};

class COptAddonsDisplayMap : public CPropertyPage
{
    Q_OBJECT
public:
    COptAddonsDisplayMap();
    bool OnInitDialog() override;

    void OnSetToken();
    void OnClearTokens();

    // The settings store holding the token ("AoM" in "Options"); set by the caller.
    CProfileStore *m_profile = nullptr;

protected:
    void BuildControls() override;
};

// The disclaimer before a token is set: IDYES for "Agree", IDNO for "Disagree" (the default button); its
// Help button opens the Display Map topic.
int ShowMapDisclaimer(QWidget *owner);
