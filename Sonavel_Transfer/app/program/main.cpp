// sonavel-transfer: the desktop companion that sends music to the Sonavel phone app.

#include "program/Program.hpp"

int main(int argc, char** argv) { return Sonavel_Transfer::Program::run(argc, argv); }
