#include "tests/support/reference_json.h"

#include <cstring>

#include "platform/blob_api.h"

namespace reference {

using nlohmann::ordered_json;

namespace {

ordered_json value_of(const blob_attr *attr);

/* The root is a bare attribute, the rest blobmsg ones: the blobmsg accessors
 * take either. */
ordered_json container_of(const blob_attr *attr, int type)
{
	ordered_json out =
		type == BLOBMSG_TYPE_TABLE ? ordered_json::object() : ordered_json::array();
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blobmsg_for_each_attr(pos, attr, rem)
	{
		if (type == BLOBMSG_TYPE_TABLE)
			out[blobmsg_name(pos)] = value_of(pos);
		else
			out.push_back(value_of(pos));
	}
	return out;
}

/* A number as signed as the plug-in meant it; 0 for a value cut short. */
ordered_json number_of(const blob_attr *attr, int type)
{
	static const size_t sizes[] = {0, 0, 0, 0, 8, 4, 2, 1};
	if (blobmsg_data_len(attr) < sizes[type])
		return 0;
	/* the library's getters take a non-const attribute; they only read it */
	blob_attr *value = const_cast<blob_attr *>(attr);
	switch (type) {
	case BLOBMSG_TYPE_INT64: return static_cast<int64_t>(blobmsg_get_u64(value));
	case BLOBMSG_TYPE_INT32: return static_cast<int32_t>(blobmsg_get_u32(value));
	case BLOBMSG_TYPE_INT16: return static_cast<int16_t>(blobmsg_get_u16(value));
	default: return blobmsg_get_u8(value) != 0;
	}
}

ordered_json value_of(const blob_attr *attr)
{
	int type = static_cast<int>(blob_id(attr));
	switch (type) {
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE: return container_of(attr, type);
	case BLOBMSG_TYPE_STRING: {
		const char *text = static_cast<const char *>(blobmsg_data(attr));
		size_t len = blobmsg_data_len(attr);
		const void *nul = std::memchr(text, '\0', len);
		return std::string(text, nul ? static_cast<const char *>(nul) - text : len);
	}
	case BLOBMSG_TYPE_INT64:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT8: return number_of(attr, type);
	case BLOBMSG_TYPE_DOUBLE:
		return blobmsg_data_len(attr) < 8
			       ? 0.0
			       : blobmsg_get_double(const_cast<blob_attr *>(attr));
	default: return nullptr;
	}
}

} // namespace

/* The DOM writer the host used first: the reference its direct writer must match byte for byte. */
ordered_json blob_to_json(const blob_attr *root) { return value_of(root); }

std::string batch_line(const blob_attr *root)
{
	return blob_to_json(root).dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
	       "\n";
}

} // namespace reference
