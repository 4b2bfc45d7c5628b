// sonavel-transfer: the desktop companion that sends music to the Sonavel phone app.

#include "shell/view/ApplicationShell.hpp"

int main(int argc, char** argv) { return Sonavel_Transfer::Widgets::runApplication(argc, argv); }
