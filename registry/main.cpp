/*
 * Hands the process arguments to registry::Main and exits with its result.
 */
#include "registry/application.hpp"

int main(int argc, char** argv) { return registry::Main(argc, argv); }
