#pragma once
// The program's own pictures, by resource id: the four-state strips, icons and 32-bit images of the
// player buttons, and the window icon. Drawn, not loaded, so they scale and need no files.
#include <QImage>
#include <QIcon>

// Ids of the pictures.
enum ResourceImageId : int {
    IDR_MAINFRAME = 128,
    IDB_BACKWARD_STRIP = 149, IDB_PREVSCENE_STRIP = 150, IDB_FORWARD_STRIP = 151, IDB_NEXTSCENE_STRIP = 152,
    IDB_PAUSE_STRIP = 153, IDB_PLAY_STRIP = 154, IDB_STOP_STRIP = 155, IDB_WIND_STRIP = 174, IDB_REWIND_STRIP = 175,
    IDB_MUTE_STRIP = 177,
    IDI_PLAY = 188, IDI_BACKWARD = 189, IDI_PREVSCENE = 190, IDI_FORWARD = 192, IDI_NEXTSCENE = 193,
    IDI_WIND = 191, IDI_PAUSE = 194, IDI_REWIND = 195, IDI_STOP = 196, IDI_MUTE = 197, IDI_MUTED = 198,
    IDB_PLAY_ALPHA = 214, IDB_FORWARD_ALPHA = 216, IDB_BACKWARD_ALPHA = 217, IDB_STOP_ALPHA = 218,
    IDB_PAUSE_ALPHA = 219, IDB_PREVSCENE_ALPHA = 220, IDB_NEXTSCENE_ALPHA = 221, IDB_MUTE_ALPHA = 222,
    IDB_MUTED_ALPHA = 223, IDB_WIND_ALPHA = 224, IDB_REWIND_ALPHA = 225,
};

// The face and shadow colours the strips are drawn in; the buttons map them to the current palette.
inline constexpr QRgb kStripFace = qRgb(212, 208, 200);
inline constexpr QRgb kStripShadow = qRgb(128, 128, 128);

// A null image for an unknown id.
QImage LoadResourceImage(int id);
// The four-state strip that shows an icon's picture (the muted speaker for IDI_MUTED); null when none.
QImage LoadStripForIcon(int iconId);
QIcon LoadResourceIcon(int id);
