#pragma once

#include <memory>
#include <string>

#include "foundations/machine.h"

// Path arithmetic on text, for machines that keep their files in memory
// (the test stand-in and the dry run): no file system is asked.
namespace kovrin::path_text {

// `path` without trailing slashes ("/" stays "/").
std::string without_final_slash(std::string path);
// The directory that holds `path` ("/" for a top-level entry).
std::string parent_of(const std::string& path);
// Whether `path` is `tree` itself or lies below it.
bool within(const std::string& path, const std::string& tree);
// A hold whose answer is known in advance: held when the directory exists.
std::unique_ptr<directory_hold> fixed_hold(bool exists);

}  // namespace kovrin::path_text
