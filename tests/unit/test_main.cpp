#include <gtest/gtest.h>

#include "sources/LibraryMain.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QVLibraryInit();  // no-op when the loader already ran it
    return RUN_ALL_TESTS();
}
