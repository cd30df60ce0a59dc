// The UI tests' main.
#include "tests/ui/ui_harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RunUiTests(argc, argv, "ostrel-ui-tests");
}
