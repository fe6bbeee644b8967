#pragma once
// What the option pages ask of windows that live elsewhere in the program, each through one function that
// the program installs and tests replace: the logo picker behind the Appearance page's "Browse", and the
// map token dialog and store behind the Display Map page's "Agree".
#include <QString>

#include <functional>

class CProfileStore;
class QWidget;

// Asks for a logo image file starting from `path`; true with the chosen path in `path`.
using LogoImagePicker = std::function<bool(QWidget *owner, QString &path)>;
void SetLogoImagePicker(LogoImagePicker picker);
bool HasLogoImagePicker();
bool PickLogoImage(QWidget *owner, QString &path);

// Runs the token dialog and, after its OK, stores the token (with the store's own messages).
using MapTokenSetter = std::function<void(QWidget *owner, CProfileStore &profile)>;
void SetMapTokenSetter(MapTokenSetter setter);
bool HasMapTokenSetter();
void RunMapTokenSetter(QWidget *owner, CProfileStore &profile);
