/* Compiled as C11: the public header must be valid C, and the library must link from C. */
#include "brel.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  const char *v = brel_version();
  if (v == NULL || strcmp(v, "0.10.0+1172-brel_v0.10.0__yoz_main") != 0) {
    fprintf(stderr, "unexpected version: %s\n", v ? v : "(null)");
    return 1;
  }
  if (brel_version() != v) {
    fprintf(stderr, "brel_version must return the same static text\n");
    return 1;
  }
  return 0;
}
