/*
 * Blob attributes and buffers: the subset of the libubox API that the
 * plug-in and the development host use, with the same names, signatures,
 * semantics and wire format. Used only where the system has no libubox.
 *
 * An attribute is a big-endian 32-bit word (extended bit, 7-bit id, 24-bit
 * raw length of header plus payload) followed by its payload, padded with
 * zeros to a multiple of 4.
 */
#ifndef BLOB_H
#define BLOB_H

/* the system's header includes these; a source may rely on them */
#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Plain C, as the system's header: a C++ includer wraps it in extern "C". */

#define BLOB_ATTR_ID_MASK 0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
	uint32_t id_len;
	char data[];
} __attribute__((packed));

struct blob_buf {
	struct blob_attr *head;
	bool (*grow)(struct blob_buf *buf, int minlen);
	int buflen;
	void *buf;
};

/* the wire format is big-endian on every CPU */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static inline uint16_t cpu_to_be16(uint16_t v) { return v; }
static inline uint32_t cpu_to_be32(uint32_t v) { return v; }
static inline uint64_t cpu_to_be64(uint64_t v) { return v; }
#elif __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static inline uint16_t cpu_to_be16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t cpu_to_be32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t cpu_to_be64(uint64_t v) { return __builtin_bswap64(v); }
#else
#error "a CPU of neither byte order"
#endif
static inline uint16_t be16_to_cpu(uint16_t v) { return cpu_to_be16(v); }
static inline uint32_t be32_to_cpu(uint32_t v) { return cpu_to_be32(v); }
static inline uint64_t be64_to_cpu(uint64_t v) { return cpu_to_be64(v); }

/* The payload of an attribute. */
static inline void *blob_data(const struct blob_attr *attr) { return (void *)attr->data; }

/* The id (for blobmsg attributes: the type). */
static inline unsigned int blob_id(const struct blob_attr *attr)
{
	return (be32_to_cpu(attr->id_len) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr)
{
	return (attr->id_len & cpu_to_be32(BLOB_ATTR_EXTENDED)) != 0;
}

/* Header plus payload, padding excluded. */
static inline size_t blob_raw_len(const struct blob_attr *attr)
{
	return be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK;
}

/* Payload length. */
static inline size_t blob_len(const struct blob_attr *attr)
{
	return blob_raw_len(attr) - sizeof(struct blob_attr);
}

/* Raw length rounded up to the alignment: the distance to the next attribute. */
static inline size_t blob_pad_len(const struct blob_attr *attr)
{
	size_t len = blob_raw_len(attr);
	return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
	return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

/*
 * Visits the attributes in the payload of attr. Stops when fewer than 4
 * bytes remain, or when the next attribute's padded length is below 4 or
 * runs past the payload. rem must be an unsigned integer.
 */
#define blob_for_each_attr(pos, attr, rem)                                                         \
	for (rem = (attr) ? blob_len(attr) : 0,                                                    \
	    pos = (struct blob_attr *)((attr) ? blob_data(attr) : NULL);                           \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) &&                      \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                                      \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

/*
 * blob_buf_init: (re)starts a document whose head has the given id. A zeroed
 * buffer gets 256 bytes; a used one keeps its memory. Returns 0, or -ENOMEM
 * with head NULL.
 */
int blob_buf_init(struct blob_buf *buf, int id);

/* blob_buf_free: frees the memory; buf, head and buflen become 0. */
void blob_buf_free(struct blob_buf *buf);

/* blob_buf_grow: makes room for minlen more bytes; false when refused. */
bool blob_buf_grow(struct blob_buf *buf, int required);

/* blob_new: appends an attribute with room for payload bytes; NULL when full. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);

/* blob_nest_start / blob_nest_end: a container; the cookie survives growth. */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

/* blob_put: appends an attribute holding a copy of len bytes. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);

#endif
