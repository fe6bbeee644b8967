// main() of every test program: the test environment, a QApplication (offscreen unless told
// otherwise), then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include "tests/common/TestSupport.h"

#include <filesystem>
#include <system_error>

namespace
{
// A passed test's scratch folder goes at its end: outputs of hundreds of tests would fill the disk.
// A failed test keeps its folder to be looked at.
class ScratchCleaner : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        if (!info.result() || info.result()->Failed())
            return;
        const char *build = std::getenv("VOKT_BUILD_DIR");
        if (!build || !*build)
            return;
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(build) / "test-scratch" /
                                        (std::string(info.test_suite_name()) + "." + info.name()),
                                    ec);
    }
};

// With VOKT_OUTPUT_HASHES set, every test's outputs are recorded before its folder goes.
class OutputHashes : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        vokt::test::RecordTestOutputHashes(std::string(info.test_suite_name()) + "." + info.name());
    }
};
} // namespace

// The map page's renderer library (and the font library it starts) keep objects of their own threads
// alive past exit: not the program's faults.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

int main(int argc, char **argv)
{
    vokt::test::PrepareEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("VOKT_KEEP_SCRATCH"))
        ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchCleaner);
    // Appended last: end events reach the listeners in reverse order, so this one sees the folder first.
    if (std::getenv("VOKT_OUTPUT_HASHES"))
        ::testing::UnitTest::GetInstance()->listeners().Append(new OutputHashes);
    return RUN_ALL_TESTS();
}
