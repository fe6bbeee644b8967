/*
 * Works out where the main window, its picture, metadata panel and controls go, by plain
 * arithmetic that keeps no state. The fit adds the control rows and the panel to a picture size
 * and shrinks the result only when the screen is too small. The control layout goes the other way,
 * from a client area to the rectangles in it, so both must assume the same row heights.
 */
#include "app/WindowLayout.h"

#include <algorithm>
#include <cstdint>

int MetaPanelHeightFor(int w, int metaW, int metaH)
{
    if (metaW <= 0) return metaH;
    // Below its full width the panel shrinks in proportion, with half the divisor added to round:
    // 333 of 700 wide at height 100 gives (33300 + 350) / 700 = 48.
    return w < metaW ? (w * metaH + metaW / 2) / metaW : metaH;
}

FitResult ComputeFitWindowToVideo(const FitRequest& r)
{
    int w = r.width, h = r.height;
    if (!r.exact && r.forceAspect) {
        if (h == 1088) h = 1080;
        w = r.aspectMode == 1 ? h * 4 / 3 : h * 16 / 9;
    }
    // The 18 is the three 6-pixel gaps that ComputeControlLayout leaves below the buttons, the
    // slider and the panel; change them together or the picture gets the wrong height.
    const int K = r.buttonHeight + r.sliderHeight + 18;
    const int NW = r.nonClientWidth, NH = r.nonClientHeight;
    const int SW = r.screen.width(), SH = r.screen.height();

    int width = NW + w;
    int height = NH + K + h + MetaPanelHeightFor(w, r.metaPanelWidth, r.metaPanelHeight);
    int x = r.windowPos.x(), y = r.windowPos.y();
    bool reducedW = false, reducedH = false;
    if (x + width > SW) {
        x = SW - width;
        if (x < 0) {
            width = SW;
            x = 0;
            reducedW = true;
        }
    }
    if (y + height > SH) {
        y = SH - height;
        if (y < 0) {
            height = SH;
            y = 0;
            reducedH = true;
        }
    }
    FitResult out;
    if (!reducedW && !reducedH) {
        out.window = QRect(x, y, width, height);
        out.picture = QSize(w, h);
        return out;
    }
    out.reduced = true;

    // Fit the picture into the reduced window, keeping its shape.
    const int A = height - r.metaPanelHeight - NH - K;
    const int C = width - NW;
    int picW = C, picH = A;
    if (h > 0 && w > 0) {
        // The width the picture would have at full height A tells which side limits it; 64 bits
        // keep the products from overflowing.
        const int64_t fitW = int64_t(A) * w / h;
        if (C < fitW) {
            picH = int((int64_t(h) * C + w / 2) / w);
            const int newHeight = picH + r.metaPanelHeight + NH + K;
            // Moved down by half of what the window lost, so it stays where the user looks.
            y = std::clamp(y + (height - newHeight) / 2, 0, std::max(0, SH - newHeight));
            height = newHeight;
        } else if (C > fitW) {
            picW = int((int64_t(A) * w + h / 2) / h);
            width = picW + NW;
            x = std::max(0, (SW - width) / 2);
        }
    }
    // A narrow picture: let video and panel, scaled to one width, fill the available height.
    if (picW < r.metaPanelWidth && r.nativeVideoWidth > 0 && r.nativeVideoHeight > 0) {
        const int64_t avail = height - NH - K;
        const int64_t nW = r.nativeVideoWidth, nH = r.nativeVideoHeight, mW = r.metaPanelWidth, mH = r.metaPanelHeight;
        // Solves p * nH / nW + p * mH / mW = avail for the shared width p. A 1920 x 1080 video, a
        // 700 x 100 panel and 400 available give 537600000 / 948000 = 567.
        const int64_t denom = nH * mW + nW * mH;
        if (denom > 0 && avail > 0) {
            picW = int(avail * nW * mW / denom);
            width = std::min(picW + NW, SW);
            x = std::clamp(x, 0, std::max(0, SW - width));
        }
    }
    out.window = QRect(x, y, width, height);
    out.picture = QSize(picW, picH);
    return out;
}

ControlLayout ComputeControlLayout(QSize client, QSize button, int sliderH, QSize volume, int metaW, int metaH)
{
    const int W = client.width(), H = client.height();
    const int b = button.width(), c = button.height();
    ControlLayout l;
    const int y = H - c - 6;
    // Listed in enum order, not screen order: Backward stands left of Forward and PrevScene left
    // of NextScene.
    const int xs[kButtonCount - 1] = {10, 10 + b, 10 + 2 * b, 16 + 4 * b, 16 + 3 * b, 22 + 6 * b, 22 + 5 * b};
    for (int i = 0; i < kButtonCount - 1; ++i) l.buttons[size_t(i)] = QRect(xs[i], y, b, c);
    l.separator1X = 12 + 3 * b;
    l.separator2X = 18 + 5 * b;
    l.separatorTop = y;
    l.separatorHeight = c;

    const int sliderTop = y - sliderH - 6;
    l.positionSlider = QRect(10, sliderTop, W - 20, sliderH);
    l.volumeSlider = QRect(W - volume.width() - 4, y + c - volume.height(), volume.width(), volume.height());
    l.buttons[BtnMute] = QRect(l.volumeSlider.x() - b - 4, y, b, c);

    const int P = MetaPanelHeightFor(W, metaW, metaH);
    const int T = sliderTop - P - 6;
    l.metaWindow = QRect(0, T, W, P);
    l.videoWindow = QRect(0, 0, W, std::max(0, T));
    l.controlArea = QRect(0, T + P, W, H - (T + P));
    return l;
}

QPoint CenteredOnScreen(QSize window, QSize screen, QSize usable)
{
    int x = (screen.width() - window.width()) / 2;
    if (x < 0) x = 0;
    if (x + window.width() > usable.width()) x = std::max(0, usable.width() - window.width());
    int y = (screen.height() - window.height()) / 2;
    if (y < 0) y = 0;
    // A 1030 high window on a 1080 screen with 1040 usable starts at 25, would end at 1055 and so
    // moves up to 10.
    if (y + window.height() > usable.height()) y = std::max(0, usable.height() - window.height());
    return {x, y};
}
