// An option's kind and value as --check, describe and a reload's comparison
// show them.
#include <string>

#include "host/config/host_config.h"
#include "platform/blob_api.h"

namespace ds_host {

const char *kind_name(int kind)
{
	switch (kind) {
	case DS_OPTION_INTEGER: return "integer";
	case DS_OPTION_BOOLEAN: return "boolean";
	case DS_OPTION_TEXT: return "text";
	case DS_OPTION_LIST: return "list";
	case DS_OPTION_SELECT: return "select";
	default: return "unknown";
	}
}

const char *blobmsg_type_name(int type)
{
	switch (type) {
	case BLOBMSG_TYPE_STRING: return "text";
	case BLOBMSG_TYPE_INT64: return "64-bit integer";
	case BLOBMSG_TYPE_INT32: return "32-bit integer";
	case BLOBMSG_TYPE_INT16: return "16-bit integer";
	case BLOBMSG_TYPE_INT8: return "boolean";
	default: return "unsupported type";
	}
}

std::string option_value_text(const ds_option &o)
{
	switch (o.kind) {
	case DS_OPTION_TEXT: return std::string("\"") + (o.value.text ? o.value.text : "") + "\"";
	case DS_OPTION_INTEGER: return std::to_string(o.value.integer);
	case DS_OPTION_BOOLEAN: return o.value.boolean ? "true" : "false";
	case DS_OPTION_SELECT: {
		for (const ds_select_item *c = o.choices; c && c->name; c++)
			if (c->value == o.value.integer)
				return std::string(c->name) + " (" + std::to_string(c->value) + ")";
		return std::to_string(o.value.integer);
	}
	case DS_OPTION_LIST: {
		if (o.count == 0) /* the block's default words are no list */
			return "[]";
		std::string text = "[";
		size_t rem = 0;
		blob_attr *pos = nullptr;
		int n = 0;
		blob_for_each_attr(pos, o.value.list, rem)
		{
			text += n++ ? ", " : "";
			if (blob_id(pos) == BLOBMSG_TYPE_STRING)
				text += std::string("\"") + blobmsg_get_string(pos) + "\"";
			else if (blob_id(pos) == BLOBMSG_TYPE_INT16)
				text += std::to_string(static_cast<int16_t>(blobmsg_get_u16(pos)));
			else if (blob_id(pos) == BLOBMSG_TYPE_INT32)
				text += std::to_string(static_cast<int32_t>(blobmsg_get_u32(pos)));
			else if (blob_id(pos) == BLOBMSG_TYPE_INT64)
				text += std::to_string(static_cast<int64_t>(blobmsg_get_u64(pos)));
			else
				text += blobmsg_get_u8(pos) ? "true" : "false";
		}
		return text + "]";
	}
	default: return "?";
	}
}

} // namespace ds_host
