#include "halbo/run.h"

int main(int argc, char** argv) {
  return HalboMain(argc, argv);
}
