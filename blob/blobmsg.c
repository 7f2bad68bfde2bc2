/* blobmsg: named attributes with a name header in front of the value. */
#include "libubox/blobmsg.h"

#include "blob_private.h"

/* Appends a named attribute with room for payload_len value bytes. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
				     unsigned int payload_len, void **data)
{
	if (!name)
		name = "";
	size_t namelen = strlen(name);
	if (namelen > 0xffff)
		return NULL;
	int hdrlen = blobmsg_hdrlen((unsigned int)namelen);
	if (payload_len > BLOB_ATTR_LEN_MASK)
		return NULL;
	struct blob_attr *attr = blob_new(buf, type, hdrlen + (int)payload_len);
	if (!attr)
		return NULL;
	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);
	/* the name's NUL and the padding after it, 1 to 4 bytes: the header's
	 * last word zeroed first, the length and the name then take theirs */
	memset((char *)hdr + hdrlen - 4, 0, 4);
	hdr->namelen = cpu_to_be16((uint16_t)namelen);
	memcpy(hdr->name, name, namelen);
	*data = (char *)hdr + hdrlen;
	return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
		      unsigned int len)
{
	void *value = NULL;
	struct blob_attr *attr = blobmsg_new(buf, type, name, len, &value);
	if (!attr)
		return -1;
	if (len)
		memcpy(value, data, len);
	return 0;
}

struct nested_container {
	const char *name;
	bool array;
};

static struct blob_attr *blobmsg_add_container(struct blob_buf *buf, void *ctx)
{
	const struct nested_container *nested = ctx;
	void *value = NULL;
	return blobmsg_new(buf, nested->array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE,
			   nested->name, 0, &value);
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	struct nested_container nested = {name, array};
	return blob_nest_open(buf, blobmsg_add_container, &nested);
}
