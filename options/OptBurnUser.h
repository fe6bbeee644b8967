#pragma once
// The "Burn-in::Positioning" page: the X and Y position, in percent of the picture, of each burned-in item
// under the advanced text layout, and of the custom text and the logo image.
#include <array>

#include "options/PropertyPage.h"

class COptBurnUser : public CPropertyPage
{
    Q_OBJECT
public:
    // The rows of the page: twenty metadata items, then the custom text and the logo image.
    static constexpr int kItemRows = 20;
    static constexpr int kCustomTextRow = 20;
    static constexpr int kLogoRow = 21;
    static constexpr int kRows = 22;

    COptBurnUser();

    // Each item's X and Y from the bytes of its slot; the custom text and the logo from X * 256 + Y.
    void SetPositions(const std::array<uint8_t, 64> &table, int logoPosition, int customTextPosition);
    // Writes the low byte of each item's X and Y into its slot, leaving every other byte as it was; the custom
    // text and logo positions as X * 256 + Y from the low bytes.
    void GetPositions(std::array<uint8_t, 64> &table, int &customTextPosition, int &logoPosition) const;

    void EnableItemControls();
    void DisableAllControls();

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    uint8_t m_advanced = 0;
    int m_fileType = 0;
    uint8_t m_timeStamp = 0;
    std::array<int, kRows> m_x{};
    std::array<int, kRows> m_y{};

    struct Row {
        int slot; // -1 for the custom text and the logo
        int labelId;
        const char *label;
        int xId, xSpin, yId, ySpin;
    };
    static const std::array<Row, kRows> &Rows();

protected:
    void BuildControls() override;

private:
    void EnableRow(int row, bool on);
};
