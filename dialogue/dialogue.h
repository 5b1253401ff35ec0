#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// The dialogue pieces that every command shares: questions, confirmation,
// summary boxes. Answers come from standard input.
namespace dialogue {

// Longest answer accepted at a prompt.
constexpr size_t MAX_ANSWER = 4096;

// Thrown when an answer breaks a bound; main reports it and ends with 1.
class input_refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes the question, a newline and "> ", reads one whole line (not
// trimmed) and writes a newline. End of input gives "".
std::string ask_line(const std::string& question);
// As ask_line, but a terminal does not echo what is typed.
std::string ask_secret(const std::string& question);
// As ask_line, but reads one whitespace-delimited word.
std::string ask_word(const std::string& question);

// From this call on, confirm and confirm_word answer with consent without
// reading (the --yes switch); they still show the question and the answer.
void consent_to_all();

// "Are you OK with this?" style confirmation: `question` in bright white,
// `hint` after it, one non-blank character read. True for y or Y, or after consent_to_all.
bool confirm(const std::string& question = "Are you OK with this?",
             const std::string& hint = "(Type Y to agree and any other letter to cancel): ");
// Reads one whitespace-delimited word after the same two lines ("yes" after
// consent_to_all).
std::string confirm_word(const std::string& question, const std::string& hint);

// Shows `message` in an error box titled "ERROR" and returns false, so that
// a step can end with it.
bool refuse(const std::string& message);
// Shows `failure` the same way when there is one; true when there was.
bool failed(const std::string& failure);

struct row {
    std::string label;
    std::string value;
};
// A cyan message box followed by one field line per row and an empty line.
void summary(const std::string& title, const std::string& text, const std::vector<row>& rows,
             unsigned label_width);

}  // namespace dialogue
