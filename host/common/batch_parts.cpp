#include "host/common/batch_parts.h"

namespace ds_host {

std::vector<row_span> find_rows(const std::string &text, bool ndjson)
{
	std::vector<row_span> rows;
	if (ndjson) {
		/* a raw newline only ever ends a row: JSON text escapes those in strings */
		for (size_t at = 0; at < text.size();) {
			size_t end = text.find('\n', at);
			if (end == std::string::npos)
				end = text.size();
			rows.push_back({at, end});
			at = end + 1;
		}
		return rows;
	}
	size_t end = text.size();
	while (end > 0 && text[end - 1] == '\n')
		end--;
	if (end == 0)
		return rows;
	if (text[0] != '[') {
		rows.push_back({0, end}); /* one document: one row */
		return rows;
	}
	/* the writer puts no blank between tokens: a member ends at a comma or
	 * the closing bracket of the depth it began at */
	int depth = 0;
	bool in_string = false;
	size_t begin = 1;
	for (size_t at = 1; at + 1 < end; at++) {
		char c = text[at];
		if (in_string) {
			if (c == '\\')
				at++;
			else if (c == '"')
				in_string = false;
			continue;
		}
		if (c == '"')
			in_string = true;
		else if (c == '{' || c == '[')
			depth++;
		else if (c == '}' || c == ']')
			depth--;
		else if (c == ',' && depth == 0) {
			rows.push_back({begin, at});
			begin = at + 1;
		}
	}
	if (end - 1 > begin)
		rows.push_back({begin, end - 1});
	return rows;
}

std::string part_body(const std::string &text, const std::vector<row_span> &rows, size_t first,
		      size_t count, bool ndjson)
{
	if (count == 0)
		return ndjson ? std::string() : "[]\n";
	size_t begin = rows[first].begin, end = rows[first + count - 1].end;
	if (ndjson)
		return text.substr(begin, end - begin) + '\n';
	/* a document that is no array is its one row, as it was */
	if (text[0] != '[')
		return text.substr(begin, end - begin) + '\n';
	std::string body;
	body.reserve(end - begin + 3);
	body += '[';
	body.append(text, begin, end - begin);
	body += "]\n";
	return body;
}

size_t part_bytes(const std::vector<row_span> &rows, size_t first, size_t count, bool ndjson)
{
	if (count == 0)
		return ndjson ? 0 : 3;
	/* the rows and what lies between them (a comma, or a newline) */
	size_t inner = rows[first + count - 1].end - rows[first].begin;
	return ndjson ? inner + 1 : inner + 3;
}

std::vector<size_t>
split_by_bytes(size_t rows, const std::function<size_t(size_t first, size_t count)> &body_bytes,
	       size_t max_bytes)
{
	std::vector<size_t> parts;
	if (rows == 0)
		return parts;
	if (max_bytes == 0) {
		parts.push_back(rows);
		return parts;
	}
	for (size_t first = 0; first < rows;) {
		size_t count = 1; /* a row that alone exceeds the cap still goes */
		while (first + count < rows && body_bytes(first, count + 1) <= max_bytes)
			count++;
		parts.push_back(count);
		first += count;
	}
	return parts;
}

} // namespace ds_host
