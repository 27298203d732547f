#include "lib.hpp"

int main() { vx40b::factory::run(); }
