/*
 * Hands the process to run(), which does not return.
 */
#include "startup.hpp"

int main() { vx40b::factory::run(); }
