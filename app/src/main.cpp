#include "lib.h"

int main() { return quenwix::run(); }
