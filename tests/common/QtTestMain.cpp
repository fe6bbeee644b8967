// main() of every test program: the test environment, a QApplication (offscreen unless told
// otherwise), then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include "tests/common/TestSupport.h"

int main(int argc, char** argv)
{
    vokt::test::PrepareEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
