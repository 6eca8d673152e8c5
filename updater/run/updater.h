// Entry of the updater program: command line, request choice and the update run.
#pragma once

// Parses the command line, serves the request and returns the program's exit status.
int UPDTMain(int argc, char** argv);
