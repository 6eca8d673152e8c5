/*
 * Passes the command line unchanged to UPDTMain, whose result becomes the process exit status.
 */
#include "updater/run/updater.h"

int main(int argc, char** argv) { return UPDTMain(argc, argv); }
