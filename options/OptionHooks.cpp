/*
 * Holds the two functions the program installs for the option pages and runs them on request. Both
 * runners copy the function out under one shared lock and call it after the lock is released.
 */
#include "options/OptionHooks.h"

#include <QtGlobal>

#include <mutex>

#include "options/PropertyPage.h"
#include "platform/MessageBoxService.h"

namespace
{
std::mutex g_lock;
LogoImagePicker g_logoPicker; // guarded by g_lock
MapTokenSetter g_tokenSetter; // guarded by g_lock
} // namespace

void SetLogoImagePicker(LogoImagePicker picker)
{
    std::lock_guard lk(g_lock);
    g_logoPicker = std::move(picker);
}

bool HasLogoImagePicker()
{
    std::lock_guard lk(g_lock);
    return bool(g_logoPicker);
}

bool PickLogoImage(QWidget *owner, QString &path)
{
    LogoImagePicker picker;
    {
        // The copy lets the picker run unlocked: std::mutex is not recursive, so a picker that
        // called SetLogoImagePicker would otherwise block on itself.
        std::lock_guard lk(g_lock);
        picker = g_logoPicker;
    }
    if (!picker) {
        qWarning("logo image: no file picker installed");
        return false;
    }
    return picker(owner, path);
}

void SetMapTokenSetter(MapTokenSetter setter)
{
    std::lock_guard lk(g_lock);
    g_tokenSetter = std::move(setter);
}

bool HasMapTokenSetter()
{
    std::lock_guard lk(g_lock);
    return bool(g_tokenSetter);
}

void RunMapTokenSetter(QWidget *owner, CProfileStore &profile)
{
    MapTokenSetter setter;
    {
        std::lock_guard lk(g_lock);
        setter = g_tokenSetter;
    }
    // With no setter installed the user gets a message instead, and `profile` is not touched.
    if (setter) {
        setter(owner, profile);
        return;
    }
    // The map display is not part of this version yet.
    CMessageBoxService::Show(owner, QStringLiteral("Display Map is not available in this version of VOKT Pro."),
                             AppTitle(), MB_OK | MB_ICONINFORMATION);
}
