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

/* libubox's utils.h, which its blob.h includes, defines macros of plain
 * names that break headers read after it (nlohmann's tests
 * __has_attribute(fallthrough)). The blob API's own inline functions are
 * expanded already and its macros use none of them: every source sees the
 * API without them, whichever library it is built against. */
#undef fallthrough
#undef ARRAY_SIZE
#undef BUILD_BUG_ON
#undef calloc_a
#undef cpu_to_be16
#undef cpu_to_be32
#undef cpu_to_be64
#undef be16_to_cpu
#undef be32_to_cpu
#undef be64_to_cpu
#undef cpu_to_le16
#undef cpu_to_le32
#undef cpu_to_le64
#undef le16_to_cpu
#undef le32_to_cpu
#undef le64_to_cpu
#undef const_cpu_to_be16
#undef const_cpu_to_be32
#undef const_cpu_to_be64
#undef const_be16_to_cpu
#undef const_be32_to_cpu
#undef const_be64_to_cpu
#undef const_cpu_to_le16
#undef const_cpu_to_le32
#undef const_cpu_to_le64
#undef const_le16_to_cpu
#undef const_le32_to_cpu
#undef const_le64_to_cpu

#endif
