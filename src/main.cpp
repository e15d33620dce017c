// The program's entry point: everything happens in run().
#include "lib.hpp"

int main() { pelmo::run(); }
