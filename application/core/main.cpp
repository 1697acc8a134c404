// The executable of the application bundle: the menu-bar application, the iPhone/iPad viewer and
// the update's administrator step, chosen by the arguments (FMEntry.h).
#include "FMEntry.h"

int main(int argc, char **argv) { return FMMain(argc, argv); }
