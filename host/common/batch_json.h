// A batch document as one line of JSON, written in one pass over the blob:
// tables to objects (in field order; a repeated name keeps its first place
// and takes its last value), arrays to arrays, texts to strings up to their
// NUL (bytes that are not UTF-8 become U+FFFD), numbers signed as the
// plug-in meant them, a value cut short as 0, an unknown type as null.
#pragma once

#include <string>

struct blob_attr;

namespace ds_host {

// Appends the document's JSON text to out, without a newline.
void append_batch_json(std::string &out, const blob_attr *root);

// The document as one line of JSON, with its newline.
std::string batch_line(const blob_attr *root);

// Appends text as a quoted JSON string, as the batches write texts.
void append_json_string(std::string &out, const std::string &text);

} // namespace ds_host
