// Ostrel's entry point: the resources, then the application's start-up.
#include "platform/mfc/winapp.h"
#include "res/resources.h"

int main(int argc, char** argv)
{
    AfxSetResourceModule(&OstrelResources());
    return AfxWinMain(argc, argv);
}
