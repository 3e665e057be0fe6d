// main.cpp — the vorn-setup program entry.
#include <string>
#include <vector>

#include "vorn-setup/cmd/execute.h"

int main(int argc, char** argv) { return vorn::setupcmd::Execute(std::vector<std::string>(argv + 1, argv + argc)); }
