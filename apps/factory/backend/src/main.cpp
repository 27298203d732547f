#include "startup.hpp"

int main(int argc, char** argv) { vx40b::factory::run(argc, argv); }
