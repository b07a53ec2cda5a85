/* A minimal host of the library: prints the library's version. */
#include <stdio.h>

#include "brel.h"

int main(void) {
  printf("brel %s\n", brel_version());
  return 0;
}
