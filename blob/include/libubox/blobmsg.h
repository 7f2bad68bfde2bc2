/*
 * blobmsg: named, typed blob attributes (extended bit set, a name header
 * in front of the value), the subset of the libubox API the plug-in and
 * the development host use. Numbers are stored big-endian.
 */
#ifndef BLOBMSG_H
#define BLOBMSG_H

#include <stdarg.h>

#include "blob.h"

#define BLOBMSG_ALIGN 4

/* The values are the ids written on the wire, so their order is part of the format. BOOL shares
   the id of INT8, and a reader cannot tell the two apart. */
enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
};

struct blobmsg_hdr {
	/* Big-endian, and without the name's NUL. */
	uint16_t namelen;
	uint8_t name[];
} __attribute__((packed));

/* Name header length: namelen, name and NUL, padded to 4. */
static inline int blobmsg_hdrlen(unsigned int namelen)
{
	/* A name of 4 characters needs 2 + 4 + 1 = 7 bytes and gets 8; one of 1 character fits in 4
	   exactly. The value therefore starts on a multiple of 4. */
	return (int)((sizeof(struct blobmsg_hdr) + namelen + 1 + BLOBMSG_ALIGN - 1) &
		     ~(size_t)(BLOBMSG_ALIGN - 1));
}

static inline uint16_t blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	return be16_to_cpu(hdr->namelen);
}

static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	/* Without the extended bit there is no name header, and the payload's first bytes belong to
	   the value. */
	if (!blob_is_extended(attr))
		return "";
	/* Points into the attribute; the NUL that ends it is the one blobmsg_new zeroed. */
	return (const char *)((const struct blobmsg_hdr *)blob_data(attr))->name;
}

static inline void *blobmsg_data(const struct blob_attr *attr)
{
	char *data = (char *)blob_data(attr);
	/* The name length read from the header tells how far to skip; a plain attribute's value starts
	   at once. */
	if (blob_is_extended(attr))
		data += blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *)data));
	return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	if (!blob_is_extended(attr))
		return blob_len(attr);
	/* The name header must lie within the payload, as the subtraction is unsigned. Name "date"
	   with text "N/A" has a payload of 12, of which 8 are header and 4 are value. */
	return blob_len(attr) -
	       (size_t)blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr)));
}

static inline size_t blobmsg_len(const struct blob_attr *attr) { return blobmsg_data_len(attr); }

/* The mask in blob_id leaves the extended bit out, so named and plain attributes compare alike. */
static inline int blobmsg_type(const struct blob_attr *attr) { return (int)blob_id(attr); }

/* The getters take a non-const attribute, as the system's do. */
static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	/* Like the other numeric getters, this relies on the caller having matched the getter to
	   blobmsg_type; no conversion between widths takes place. */
	return *(const uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr) { return blobmsg_get_u8(attr) != 0; }

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	uint16_t v;
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t v;
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be32_to_cpu(v);
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint64_t v;
	/* Copied rather than dereferenced: values are aligned to 4 bytes only, which is too little for
	   a 64-bit load on some CPUs. */
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be64_to_cpu(v);
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	/* The byte order is put right while the bits are still an integer, and only then do they
	   become a double. */
	uint64_t bits = blobmsg_get_u64(attr);
	double v;
	memcpy(&v, &bits, sizeof(v));
	return v;
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	/* No copy is made: the text lives in the buffer and moves or goes with it. A NULL attribute is
	   accepted here, unlike in the numeric getters. */
	return attr ? (char *)blobmsg_data(attr) : NULL;
}

/*
 * blobmsg_add_field: appends an attribute of the given type and name (NULL
 * is "") holding a copy of len bytes. 0, or -1 when the buffer cannot grow.
 */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
		      unsigned int len);

/* blobmsg_open_nested: a named ARRAY (array true) or TABLE; NULL on failure. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	/* A single byte has no byte order, so nothing is swapped. */
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	/* Swaps the function's own copy; blobmsg_add_field then stores its bytes as they lie in
	   memory. */
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, 2);
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, 4);
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, 8);
}

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	uint64_t bits;
	/* The bits go through an integer, so that no double ever holds swapped bytes. */
	memcpy(&bits, &val, sizeof(bits));
	bits = cpu_to_be64(bits);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, 8);
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	/* The NUL is stored and counted, so "N/A" takes 4 bytes and blobmsg_get_string can hand out
	   the stored text directly. */
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string,
				 (unsigned int)strlen(string) + 1);
}

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	/* The cookie returned goes to the matching close; until then, whatever is added becomes an
	   element of this container. */
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	/* Arrays and tables close the same way, since the type was written on opening. The container
	   closed must be the innermost one open. */
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

/* Visits the values of a blobmsg container (ARRAY or TABLE). */
#define blobmsg_for_each_attr(pos, attr, rem)                                                      \
	for (rem = (attr) ? blobmsg_data_len(attr) : 0,                                            \
	    pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL);                        \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) &&                      \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                                      \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
