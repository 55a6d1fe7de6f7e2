// harness: the command-line client of the harness runner.
#include "cli/commands.h"

int main(int argc, char** argv) { return cli::runClient(argc, argv); }
