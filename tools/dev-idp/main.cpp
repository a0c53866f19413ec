// dev-idp: development identity provider (see devidp.hpp).
#include <iostream>

#include "tools/dev-idp/devidp.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return devidp::Run(args, std::cout, std::cerr);
}
