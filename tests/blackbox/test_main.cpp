/*
 * Initializes Google Test from the command line, then exits with the status
 * testoutput::RunAllTests returns.
 */
#include <gtest/gtest.h>

#include "qv_loader.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return testoutput::RunAllTests();
}
