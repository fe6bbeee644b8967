// FindCaptureDeviceByID over the listed devices: both halves of the id must match.
#include <gtest/gtest.h>

#include "foundation/FindCaptureDevice.h"
#include "platform/capture/SimulatedDeck.h"
#include "tests/common/TestSupport.h"

using namespace vokt::capture;

// Searches for a capture device by id before one exists, then installs a simulated deck and
// searches again, with the whole id and with either half zeroed. The deck stays installed until
// the last lookup is done.
TEST(FindCaptureDevice, MatchesBothHalvesOfTheIdAndFailsOtherwise)
{
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(FindCaptureDeviceByID(1, 2, &f), E_FAIL); // no device at all
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(vokt::test::Media("dv625.dv"));
    c.id = 0x0123456789ABCDEFull;
    auto deck = CSimulatedDeck::Install(c);
    // The low 32 bits go first: 0x0123456789ABCDEF splits into 0x89ABCDEF and 0x01234567.
    EXPECT_EQ(FindCaptureDeviceByID(0x89ABCDEF, 0x01234567, &f), S_OK);
    ASSERT_TRUE(f);
    std::vector<BYTE> id;
    ASSERT_EQ(f.As<IAMExtDevice>()->get_ExternalDeviceID(&id), S_OK);
    EXPECT_EQ(id[0], 0xEF);
    ComPtr<IBaseFilter> none;
    EXPECT_EQ(FindCaptureDeviceByID(0x89ABCDEF, 0, &none), E_FAIL);
    EXPECT_EQ(FindCaptureDeviceByID(0, 0x01234567, &none), E_FAIL);
    EXPECT_FALSE(none);
    deck->Remove();
}
