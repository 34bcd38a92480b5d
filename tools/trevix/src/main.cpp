#include "app.hpp"

int main(int argc, char** argv) { return trevix::run_main(argc, argv); }
