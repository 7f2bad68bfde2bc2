/* Blob buffers: growth, attribute appending and nesting. */
#include <errno.h>
#include <stdlib.h>

#include "blob_private.h"

static void blob_write_header(struct blob_attr *attr, int id, size_t raw_len)
{
	/* Id 3 with raw length 8 gives 0x03000008. The extended bit stays clear; blobmsg_new sets it
	   afterwards. */
	uint32_t word = (((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
			((uint32_t)raw_len & BLOB_ATTR_LEN_MASK);
	attr->id_len = cpu_to_be32(word);
}

static size_t offset_of(const struct blob_buf *buf, const void *ptr)
{
	return (size_t)((const char *)ptr - (const char *)buf->buf);
}

static bool blob_default_grow(struct blob_buf *buf, int minlen)
{
	/* Rounds up to the next 256 strictly above minlen: 0 and 255 give 256, 256 gives 512. */
	size_t delta = ((size_t)minlen / 256 + 1) * 256;
	size_t old_len = (size_t)buf->buflen;
	size_t new_len = old_len + delta;
	/* The length field has 24 bits, so a larger buffer could not be described by its head.
	   Refusing before realloc leaves the buffer as it was. */
	if (new_len > BLOB_ATTR_LEN_MASK)
		return false;
	char *grown = realloc(buf->buf, new_len);
	if (!grown)
		return false;
	memset(grown + old_len, 0, delta);
	buf->buf = grown;
	buf->buflen = (int)new_len;
	return true;
}

bool blob_buf_grow(struct blob_buf *buf, int required)
{
	/* Growth may move the memory, so head is kept as an offset and rebuilt. Other pointers into
	   the buffer are stale after a successful growth. */
	size_t head_offset = buf->head ? offset_of(buf, buf->head) : 0;
	if (!buf->grow || !buf->grow(buf, required))
		return false;
	if (buf->head)
		buf->head = (struct blob_attr *)((char *)buf->buf + head_offset);
	return true;
}

/* Room for an attribute of raw length raw_len at offset; false when refused. */
static bool blob_reserve(struct blob_buf *buf, size_t offset, size_t raw_len)
{
	/* With 256 bytes, offset 240 and raw length 24, end is 264: 8 bytes are missing and the
	   default growth adds 256. Its capacities are multiples of 256, so the padding after end fits
	   too. */
	size_t end = offset + raw_len;
	if (end > BLOB_ATTR_LEN_MASK)
		return false;
	if (end <= (size_t)buf->buflen)
		return true;
	return blob_buf_grow(buf, (int)(end - (size_t)buf->buflen));
}

int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_default_grow;
	/* Cleared first, so that the growth below has no old head to rebase and a failure leaves none
	   behind. */
	buf->head = NULL;
	if (!buf->buf || buf->buflen < (int)sizeof(struct blob_attr)) {
		if (!blob_buf_grow(buf, 0)) /* a first growth brings 256 bytes */
			return -ENOMEM;
	}
	buf->head = (struct blob_attr *)buf->buf;
	blob_write_header(buf->head, id, sizeof(struct blob_attr));
	return 0;
}

void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	if (!buf->head || payload < 0)
		return NULL;
	size_t raw_len = sizeof(struct blob_attr) + (size_t)payload;
	size_t offset = offset_of(buf, blob_next(buf->head));
	if (!blob_reserve(buf, offset, raw_len))
		return NULL;
	/* Computed only now, from the offset, because reserving may have moved the buffer. */
	struct blob_attr *attr = (struct blob_attr *)((char *)buf->buf + offset);
	/* the padding, at most 3 bytes: the last word zeroed before the header
	 * and the caller's payload take their bytes of it */
	size_t padded = (raw_len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
	/* A raw length of 9 pads to 12, so bytes 8 to 11 are zeroed. A reused buffer still holds old
	   bytes here. */
	memset((char *)attr + padded - 4, 0, 4);
	blob_write_header(attr, id, raw_len);
	/* Only the innermost open container grows, by the padded length: a head of 4 plus a child of
	   raw length 9 becomes 16. */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
	return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr = blob_new(buf, id, (int)len);
	if (attr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *blob_nest_open(struct blob_buf *buf, struct blob_attr *(*add)(struct blob_buf *, void *),
		     void *ctx)
{
	if (!buf->head)
		return NULL;
	/* Held as an offset because add() may move the buffer. */
	size_t parent = offset_of(buf, buf->head);
	struct blob_attr *attr = add(buf, ctx);
	if (!attr)
		return NULL;
	struct blob_attr *head = (struct blob_attr *)((char *)buf->buf + parent);
	/* Takes back what blob_new added, since the container's final length is not known yet: 4
	   became 8 and returns to 4. */
	blob_set_raw_len(head, blob_pad_len(head) - blob_pad_len(attr));
	/* From here on, new attributes land inside the container. */
	buf->head = attr;
	return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

static struct blob_attr *blob_add_container(struct blob_buf *buf, void *ctx)
{
	return blob_new(buf, *(int *)ctx, 0);
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	return blob_nest_open(buf, blob_add_container, &id);
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	/* The child is whatever head points at, so containers must be closed innermost first. A child
	   grown to 16 takes a parent of 4 to 20. */
	struct blob_attr *child = buf->head;
	struct blob_attr *parent =
		(struct blob_attr *)((char *)buf->buf + ((uintptr_t)cookie - BLOB_COOKIE));
	blob_set_raw_len(parent, blob_pad_len(parent) + blob_pad_len(child));
	buf->head = parent;
}
