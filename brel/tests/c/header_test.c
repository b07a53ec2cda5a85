/* Compiled as C11: the public header must be valid C, and the library must link from C. */
#include "brel.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(const char *what, size_t got, size_t want) {
  if (got != want) {
    fprintf(stderr, "%s: %zu, expected %zu\n", what, got, want);
    ++failures;
  }
}

/* Every record's size and every field's offset, as a C compiler lays them out. */
static void check_layouts(void) {
#define BREL_LAYOUT(T, size) check("sizeof(" #T ")", sizeof(T), (size))
#define BREL_OFFSET(T, f, off) check("offsetof(" #T ", " #f ")", offsetof(T, f), (off))
#include "layout_checks.inc"
#undef BREL_LAYOUT
#undef BREL_OFFSET
  check("alignof(BrelEvent)", _Alignof(BrelEvent), 8);
  check("alignof(BrelGlobals)", _Alignof(BrelGlobals), 8);
  check("alignof(BrelAddress)", _Alignof(BrelAddress), 1);
}

static void check_event_kinds(void) {
  check("BREL_EVENT_PROGRESS", BREL_EVENT_PROGRESS, 0);
  check("BREL_EVENT_COMPLETE", BREL_EVENT_COMPLETE, 2);
  check("BREL_EVENT_END", BREL_EVENT_END, 5);
  check("BREL_EVENT_FRAGMENT_WRITE", BREL_EVENT_FRAGMENT_WRITE, 113);
  check("BREL_EVENT_STORAGE_GET_DATA", BREL_EVENT_STORAGE_GET_DATA, 197);
  check("BREL_EVENT_BRANCH_PUSH_STATS", BREL_EVENT_BRANCH_PUSH_STATS, 232);
}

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
  check_layouts();
  check_event_kinds();
  return failures == 0 ? 0 : 1;
}
