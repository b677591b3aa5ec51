#include "quorgate/launcher.h"

int main(int argc, char** argv) { return quor::launcher_main(argc, argv); }
