// The dialog-closing check's main. The dialog saves its host history on closing: into a
// folder of the check's own, not the user's.
#include "tests/ui/ui_harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RunUiTests(argc, argv, "ostrel-dialog-close");
}
