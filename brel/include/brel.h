/*
 * brel: the C interface of the brel client library.
 *
 * Every record, text and array that the library hands to the host belongs to the
 * library and is released by it; the host copies what it wants to keep.
 */
#ifndef BREL_H
#define BREL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BREL_API __attribute__((visibility("default")))
#else
#define BREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The build version: release version, "+", build number, "-", build tag. Static; never freed. */
BREL_API const char *brel_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BREL_H */
