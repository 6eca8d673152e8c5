/*
 * Hands the command line to UPDTMain, whose result becomes the exit status.
 */
#include "updater/updater.h"

int main(int argc, char** argv) { return UPDTMain(argc, argv); }
