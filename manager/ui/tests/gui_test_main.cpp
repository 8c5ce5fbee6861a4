// Runs GoogleTest cases inside a QApplication. Listing the tests needs no display.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef KEYSTEAD_LSAN_SUPPRESSIONS
// Qt's platform plugins and the X and font libraries keep one-time allocations until exit.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return KEYSTEAD_LSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();
    // Keystead processes the tests start find the same suppressions.
    setenv("LSAN_OPTIONS", "suppressions=" KEYSTEAD_LSAN_SUPP_FILE ":print_suppressions=0", 0);
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
