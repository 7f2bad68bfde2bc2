// A batch document as one line of JSON, written in one pass over the blob:
// tables to objects (in field order; a repeated name keeps its first place
// and takes its last value), arrays to arrays, texts to strings up to their
// NUL (bytes that are not UTF-8 become U+FFFD), numbers signed as the
// plug-in meant them, a value cut short as 0, an unknown type as null.
#pragma once

#include <string>
#include <vector>

struct blob_attr;

namespace ds_host {

// A fixed field that the host adds to every row: its name, and its member
// as JSON with the comma before it.
struct row_field {
	std::string name;
	std::string member; /* ,"name":"value", a batch_key_mark where the batch's key goes */
};

// Where a row's field names the batch's key, which is known only once the
// batch is made: a NUL byte, which JSON text never holds raw.
constexpr char batch_key_mark = '\0';

// The batch's key put in at each mark of a batch's JSON text.
void put_batch_key(std::string &json, const std::string &key);
row_field make_row_field(const std::string &name, const std::string &value);

// Appends the document's JSON text to out, without a newline. With fields,
// every row (the document when it is a table, else each table of its
// array) gains those whose names it does not have, after its own.
void append_batch_json(std::string &out, const blob_attr *root,
		       const std::vector<row_field> *fields = nullptr);

// Appends the document's rows a line each, each with its newline (NDJSON):
// the members of its array, or the document itself when it is no array;
// nothing for an empty array. The rows are written as append_batch_json
// writes them, fields and all; a newline within a text is escaped, so that
// every line holds one whole row.
void append_batch_rows(std::string &out, const blob_attr *root,
		       const std::vector<row_field> *fields = nullptr);

// The rows of append_batch_rows' text as the JSON array append_batch_json
// writes of them (for where one JSON document is wanted: the dead-letter
// file).
std::string rows_as_array(const std::string &rows);

// The document as one line of JSON, with its newline.
std::string batch_line(const blob_attr *root);

// Appends text as a quoted JSON string, as the batches write texts.
void append_json_string(std::string &out, const std::string &text);

} // namespace ds_host
