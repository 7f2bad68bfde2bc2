// Batches as JSON, and the outputs that deliver them.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

struct blob_attr;

namespace ds_host {

// The batch document as JSON: tables to objects (in field order), arrays to
// arrays, texts to strings (bytes that are not UTF-8 become U+FFFD), numbers
// signed as the plug-in meant them.
nlohmann::ordered_json blob_to_json(const blob_attr *root);
std::string batch_line(const blob_attr *root);

// Where batches go. deliver returns the delivery status for the plug-in:
// 0 delivered, anything else not.
class output {
public:
	virtual ~output() = default;
	virtual int deliver(const std::string &line) = 0;
	virtual std::string describe() const = 0;
};

std::unique_ptr<output> make_stdout_output();
// Appends, flushes and syncs each batch before it counts as delivered.
std::unique_ptr<output> make_file_output(const std::string &path);
// Runs the command with the batch on its standard input; its exit status is the delivery status.
std::unique_ptr<output> make_exec_output(const std::string &command);

} // namespace ds_host
