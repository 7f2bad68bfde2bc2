/* Internals shared by blob.c and blobmsg.c. */
#ifndef BLOB_PRIVATE_H
#define BLOB_PRIVATE_H

#include "libubox/blob.h"

/* Cookies carry an offset into the buffer with this bias, so that the
 * offset 0 of a root head is never a NULL cookie. */
#define BLOB_COOKIE 0x01000000

static inline void blob_set_raw_len(struct blob_attr *attr, size_t len)
{
	uint32_t word = be32_to_cpu(attr->id_len);
	word = (word & ~(uint32_t)BLOB_ATTR_LEN_MASK) | ((uint32_t)len & BLOB_ATTR_LEN_MASK);
	attr->id_len = cpu_to_be32(word);
}

/* Appends a container and leaves the parent's length as it was; the
 * parent counts the container once blob_nest_end closes it. */
__attribute__((visibility("hidden"))) void *
blob_nest_open(struct blob_buf *buf, struct blob_attr *(*add)(struct blob_buf *, void *),
	       void *ctx);

#endif
