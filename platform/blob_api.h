/*
 * The blob library: libubox's blob and blobmsg API, the system's or ours.
 *
 * Its headers are plain C without an extern "C" of their own, so a C++
 * source that included them directly would import mangled names that no
 * libubox.so defines, and fail only when loaded. Every source includes the
 * API through this header, never libubox/ itself.
 */
#ifndef BLOB_API_H
#define BLOB_API_H

/* what the library's headers include, first, so that none of it is read
 * inside the extern "C" block (the C++ library's wrappers hold templates) */
#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif
#include <libubox/blobmsg.h>
#ifdef __cplusplus
}
#endif

#endif
