#pragma once
// A slider that jumps to the clicked point and follows the mouse while the button is held. It tells
// its parent window with posted WM_HSCROLL messages, as the standard scroll notifications do.
#include <QSlider>
#include <vector>

#include "platform/WindowMessages.h"

constexpr UINT WM_HSCROLL = 0x0114;
constexpr int TB_THUMBPOSITION = 4;
constexpr int TB_THUMBTRACK = 5;
constexpr int TB_ENDTRACK = 8;

constexpr WPARAM MakeScrollWParam(int code, int pos) { return WPARAM((uint32_t(pos) << 16) | (uint32_t(code) & 0xFFFF)); }

class CNiceSliderCtrl : public QSlider {
    Q_OBJECT
public:
    explicit CNiceSliderCtrl(QWidget* parent = nullptr);

    // Moves to the point; false when the position did not change.
    bool SetPosFromPoint(QPoint pt);
    // The channel the thumb runs in, in widget coordinates.
    QRect ChannelRect() const;
    // Moves the thumb to the position as a click in the channel does: the parent hears the track, the
    // position and the end. A screen reader's setting of the value comes this way. False when the thumb
    // did not move (the same position, or the slider disabled or held by the mouse).
    bool MoveAsClicked(int position);
    // Tick marks at chosen positions (scene breaks).
    void ClearTics();
    void SetTic(int position);
    const std::vector<int>& Tics() const { return m_tics; }

signals:
    // Also emitted for every notification, after it was posted to the parent.
    void ScrollNotification(int code, int position);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void NotifyParent(int code);

    bool m_dragging = false;
    bool m_changed = false;
    std::vector<int> m_tics;
};
