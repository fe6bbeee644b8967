/*
 * Supplies a whole main() as a macro, which a test program expands once at global scope.
 */
#pragma once
// main() for test programs that need a QApplication (offscreen in CTest).
#include <QApplication>
#include <gtest/gtest.h>
#include <cstdlib>

// The platform is chosen before QApplication is constructed, since the constructor reads it; a
// value already in the environment is kept.
#define VOKT_QT_TEST_MAIN()                                                   \
    int main(int argc, char** argv)                                           \
    {                                                                         \
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1); \
        QApplication app(argc, argv);                                         \
        ::testing::InitGoogleTest(&argc, argv);                               \
        return RUN_ALL_TESTS();                                               \
    }
