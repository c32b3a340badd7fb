#include <gtest/gtest.h>

#include "qv_library.h"
#include "sources/LibraryMain.h"
#include "test_output.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QVLibraryInit();  // no-op when the loader already ran it
    // The default source's files, the default logger's exception logs among them, go to the
    // program's own output folder; sources the tests make are pointed there (NewSource).
    Multi_SetOutputPath(0, testoutput::Dir().c_str());
    return testoutput::RunAllTests();
}
