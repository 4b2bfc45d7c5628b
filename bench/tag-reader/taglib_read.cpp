// taglib-read FILE...: reads each file's text fields and duration with TagLib, as dump-tags does
// with the tag reader; the benchmark times a whole process of each over the same files.

#include <cstdio>

#include "TagLibReference.hpp"

int main(int argc, char** argv) {
    std::size_t folded = 0;
    for (int i = 1; i < argc; ++i) folded += TagLibReference::readFile(argv[i]);
    std::printf("%zu\n", folded);
    return 0;
}
