// A batch cut at row boundaries into parts: where its rows lie in the text
// the plug-in's batch became, a part's body made of some of them, and the
// parts a byte cap cuts the rows into.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ds_host {

// Where each row of a batch's text lies: [begin, end) of its JSON, without
// the comma or newline after it.
struct row_span {
	size_t begin;
	size_t end;
};

// The rows of a batch's text: the members of its JSON array (a document
// that is no array is one row), or with ndjson its lines. Empty for an
// empty array.
std::vector<row_span> find_rows(const std::string &text, bool ndjson);

// The body of rows [first, first + count) of the text, framed as the whole
// batch is: a JSON array and its newline, or the rows a line each.
std::string part_body(const std::string &text, const std::vector<row_span> &rows, size_t first,
		      size_t count, bool ndjson);

// The bytes of that body, from the rows' spans alone.
size_t part_bytes(const std::vector<row_span> &rows, size_t first, size_t count, bool ndjson);

// The rows of each part, in order, when rows [0, rows) are cut so that no
// part's body exceeds max_bytes: each part takes as many rows as fit, and a
// row that alone exceeds it goes alone. body_bytes(first, count) gives a
// part's body, growing with count. max_bytes 0: one part of every row.
std::vector<size_t>
split_by_bytes(size_t rows, const std::function<size_t(size_t first, size_t count)> &body_bytes,
	       size_t max_bytes);

} // namespace ds_host
